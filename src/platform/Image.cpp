#include "platform/Image.h"

TImage::TImage(QWidget* parent) : QWidget(parent) {}
