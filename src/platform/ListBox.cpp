#include "platform/ListBox.h"

TListBox::TListBox(QWidget* parent) : QListWidget(parent) {}
void TListBox::BeginUpdate() {}
void TListBox::EndUpdate() {}
