#include "platform/ListBox.h"

#include "platform/Errors.h"

#include <string>

TListBox::TListBox(QWidget* parent) : TUpdatingList(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(true);
}

void TListBox::focusInEvent(QFocusEvent* event)
{
    // Qt makes the first line current when the list gets the focus with none current, which
    // would report a selection nobody made; a list box selects nothing until asked to.
    FFocusing = true;
    QListWidget::focusInEvent(event);
    FFocusing = false;
}

QModelIndex TListBox::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    if (FFocusing)
        return QModelIndex();
    return QListWidget::moveCursor(action, modifiers);
}

QItemSelectionModel::SelectionFlags TListBox::selectionCommand(const QModelIndex& index,
                                                               const QEvent* event) const
{
    // ItemIndex is the selected line, so the selection cannot be taken away while a line is
    // current: a click beside the lines and Ctrl+click on the selected one leave it alone.
    if (event && !index.isValid())
        return QItemSelectionModel::NoUpdate;
    const auto flags = QListWidget::selectionCommand(index, event);
    if (flags.testFlag(QItemSelectionModel::Deselect))
        return QItemSelectionModel::NoUpdate;
    return flags;
}

void TListBox::Add(const QString& text)
{
    addItem(text);
}

QString TListBox::Item(int index) const
{
    const QListWidgetItem* line = item(index);
    if (!line)
        throw TError("List index (" + std::to_string(index) + ") out of bounds");
    return line->text();
}

void TListBox::Clear()
{
    clear();
}
