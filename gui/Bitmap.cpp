#include "gui/Bitmap.h"

#include "gui/Bmp.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <new>

namespace gui {

namespace {

std::function<int()> &depthSource()
{
    static std::function<int()> source = [] {
        const QScreen *screen = QGuiApplication::primaryScreen();
        return screen ? screen->depth() : kMaxPictureDepth;
    };
    return source;
}

QImage::Format formatForDepth(int depth)
{
    switch (depth) {
    case 16:
        return QImage::Format_RGB16;
    case 15:
        return QImage::Format_RGB555;
    default:
        // 24 bits, and the depths no BMP is written for: kept exact.
        return QImage::Format_RGB32;
    }
}

} // namespace

int DisplayDepth() { return std::min(depthSource()(), kMaxPictureDepth); }

void SetDisplayDepthSource(std::function<int()> source) { depthSource() = std::move(source); }

void Bitmap::FreeImage()
{
    picture_ = QImage();
    width_ = height_ = 0;
}

void Bitmap::SetWidth(int width)
{
    width_ = std::max(width, 0);
    picture_ = QImage();
}

void Bitmap::SetHeight(int height)
{
    height_ = std::max(height, 0);
    picture_ = QImage();
}

int Bitmap::Depth() const { return HasPicture() ? depth_ : DisplayDepth(); }

void Bitmap::makePicture()
{
    depth_ = DisplayDepth();
    picture_ = QImage(width_, height_, formatForDepth(depth_));
    // QImage says "out of memory" only by being null.
    if (picture_.isNull())
        throw std::bad_alloc();
    picture_.fill(0);
}

void BitmapCanvas::SetPixel(int x, int y, TGraphicsColor color)
{
    Bitmap &b = owner_;
    if (x < 0 || y < 0 || x >= b.width_ || y >= b.height_)
        return;
    if (!b.HasPicture())
        b.makePicture();
    const unsigned r = color & 0xFF;
    const unsigned g = (color >> 8) & 0xFF;
    const unsigned bl = (color >> 16) & 0xFF;
    // The display's form of the colour: a shallower display keeps only the
    // top bits of each channel.
    uchar *line = b.picture_.scanLine(y);
    switch (b.picture_.format()) {
    case QImage::Format_RGB16:
        reinterpret_cast<quint16 *>(line)[x] =
            static_cast<quint16>((r >> 3) << 11 | (g >> 2) << 5 | bl >> 3);
        break;
    case QImage::Format_RGB555:
        reinterpret_cast<quint16 *>(line)[x] =
            static_cast<quint16>((r >> 3) << 10 | (g >> 3) << 5 | bl >> 3);
        break;
    default:
        reinterpret_cast<quint32 *>(line)[x] = 0xFF000000u | r << 16 | g << 8 | bl;
        break;
    }
}

void Bitmap::SaveToFile(const std::string &path) const
{
    WriteBmpFile(path, EncodeBmp(picture_, Depth()));
}

} // namespace gui
