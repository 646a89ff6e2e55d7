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
};
