#pragma once

#include <QMainWindow>

// The main window (placeholder until the window is built).
class TMainForm : public QMainWindow
{
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
};
