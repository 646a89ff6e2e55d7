#include "platform/ListView.h"

TListView::TListView(QWidget* parent) : QListWidget(parent) {}
void TListView::BeginUpdate() {}
void TListView::EndUpdate() {}
void TListView::SetViewStyle(TViewStyle style)
{
    FViewStyle = style;
}
