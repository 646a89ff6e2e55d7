#pragma once

#include <QListWidget>

// The file list (placeholder until the list is built).
class TListBox : public QListWidget
{
    Q_OBJECT
public:
    explicit TListBox(QWidget* parent = nullptr);
    void BeginUpdate();
    void EndUpdate();
    // The selected line, -1 when none; setting another value selects it and raises
    // currentRowChanged at once, setting the current value raises nothing.
    int ItemIndex() const { return currentRow(); }
    void SetItemIndex(int index) { setCurrentRow(index); }
};
