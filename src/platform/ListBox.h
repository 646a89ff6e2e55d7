#pragma once

#include "platform/UpdatingList.h"

// The file list: one line of text per entry, one selected line.
//
// Its selection event is currentRowChanged: setting another ItemIndex raises it at once,
// setting the current one raises nothing; Clear raises it with -1 when a line was current.
class TListBox : public TUpdatingList
{
    Q_OBJECT
public:
    explicit TListBox(QWidget* parent = nullptr);

    // The selected line, -1 when none; setting another value selects it and raises
    // currentRowChanged at once, setting the current value raises nothing.
    int ItemIndex() const { return currentRow(); }
    void SetItemIndex(int index) { setCurrentRow(index); }

    int Count() const { return count(); }
    void Add(const QString& text);
    // The text of line index; raises TError when there is no such line.
    QString Item(int index) const;
    void Clear();

protected:
    void focusInEvent(QFocusEvent* event) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;

private:
    bool FFocusing = false;
};
