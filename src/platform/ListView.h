#pragma once

#include <QListWidget>

// The thumbnail strip (placeholder until the strip is built).
class TListView : public QListWidget
{
    Q_OBJECT
public:
    explicit TListView(QWidget* parent = nullptr);
    void BeginUpdate();
    void EndUpdate();
};
