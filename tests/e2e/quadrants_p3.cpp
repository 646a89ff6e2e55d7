// Writes the real-window tests' phone picture: four flat quadrants as a PNG that carries a
// Display P3 profile, as a phone's camera tags its photos.
//   quadrants_p3 WIDTH HEIGHT OUT.png
#include <QColorSpace>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>

int main(int argc, char* argv[])
{
    if (argc != 4)
        return 2;
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    if (width < 2 || height < 2)
        return 2;
    QImage image(width, height, QImage::Format_RGB32);
    {
        QPainter p(&image);
        const int w = width / 2, h = height / 2;
        p.fillRect(0, 0, w, h, QColor(0xc8, 0x28, 0x28));
        p.fillRect(w, 0, width - w, h, QColor(0x28, 0xaa, 0x3c));
        p.fillRect(0, h, w, height - h, QColor(0x32, 0x3c, 0xbe));
        p.fillRect(w, h, width - w, height - h, QColor(0xdc, 0xc8, 0x5a));
    }
    image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    return image.save(QString::fromLocal8Bit(argv[3]), "PNG") ? 0 : 1;
}
