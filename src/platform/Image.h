#pragma once

#include <QWidget>

// The picture pane (placeholder until the pane is built).
class TImage : public QWidget
{
    Q_OBJECT
public:
    explicit TImage(QWidget* parent = nullptr);
};
