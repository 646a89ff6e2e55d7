#pragma once

#include <QListWidget>

// A list widget with update brackets, shared by the file list and the thumbnail strip.
//
// Brackets nest by counting. While the count is above zero the list neither repaints nor
// lays out its items; the outermost EndUpdate does both once. Qt lays out every item again
// after each insertion's event turn, so a bracket that appends thousands of entries, with a
// message turn after each, would otherwise cost time that grows with the square of the list.
class TUpdatingList : public QListWidget
{
public:
    explicit TUpdatingList(QWidget* parent = nullptr) : QListWidget(parent) {}

    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const { return FUpdateCount; }

    // How many times the items have been laid out in full.
    int LayoutCount() const { return FLayoutCount; }

    void doItemsLayout() override;

private:
    int FUpdateCount = 0;
    bool FLayoutDeferred = false;
    int FLayoutCount = 0;
};
