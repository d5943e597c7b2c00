/*
 * Implements the working bitmap. Changing its size drops the picture and clears the canvas bounds.
 * The first pixel drawn inside the bounds makes a picture at the display's depth, capped at 24
 * bits, and points the canvas at its rows. Saving encodes the picture as a BMP at the depth it was
 * made at. The depth comes from one replaceable function that every bitmap reads.
 */
#include "gui/Bitmap.h"

#include "gui/Bmp.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace gui {

namespace {

std::function<int()> &depthSource()
{
    // Kept in a function-local static so that a source set through SetDisplayDepthSource serves
    // every later DisplayDepth call. Without a primary screen the default gives kMaxPictureDepth.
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

// A 32-bit screen gives 24 here, and formatForDepth then chooses Format_RGB32.
int DisplayDepth() { return std::min(depthSource()(), kMaxPictureDepth); }

void SetDisplayDepthSource(std::function<int()> source) { depthSource() = std::move(source); }

void Bitmap::FreeImage()
{
    picture_ = QImage();
    stopDrawing();
    width_ = height_ = 0;
}

void Bitmap::SetWidth(int width)
{
    // A negative width becomes 0, so every later pixel falls outside and no picture is made.
    // Dropping the picture makes the next pixel drawn build one at the new size.
    width_ = std::max(width, 0);
    picture_ = QImage();
    stopDrawing();
}

void Bitmap::SetHeight(int height)
{
    height_ = std::max(height, 0);
    picture_ = QImage();
    stopDrawing();
}

int Bitmap::Depth() const { return HasPicture() ? depth_ : DisplayDepth(); }

void Bitmap::makePicture()
{
    // Stored so that Depth() and SaveToFile keep the depth the pixels were made at, even if the
    // depth source changes afterwards.
    depth_ = DisplayDepth();
    picture_ = QImage(width_, height_, formatForDepth(depth_));
    // QImage says "out of memory" only by being null.
    if (picture_.isNull())
        throw std::bad_alloc();
    // A new picture starts all black.
    picture_.fill(0);
}

bool Bitmap::prepareDrawing(int x, int y)
{
    // A pixel outside the bitmap makes no picture.
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        return false;
    if (!HasPicture())
        makePicture();
    // bits() first gives a picture that a share still shows pixels of its own.
    uchar *pixels = picture_.bits();
    if (!pixels)
        throw std::bad_alloc();
    BitmapCanvas &c = canvas_;
    switch (picture_.format()) {
    case QImage::Format_RGB16:
        c.form_ = BitmapCanvas::PixelForm::Rgb16;
        break;
    case QImage::Format_RGB555:
        c.form_ = BitmapCanvas::PixelForm::Rgb555;
        break;
    default:
        c.form_ = BitmapCanvas::PixelForm::Rgb32;
        break;
    }
    // Rows are addressed through bytesPerLine, which may be longer than width times the pixel
    // size.
    c.stride_ = picture_.bytesPerLine();
    c.pixels_ = pixels;
    c.width_ = static_cast<unsigned>(width_);
    c.height_ = static_cast<unsigned>(height_);
    return true;
}

void Bitmap::SaveToFile(const std::string &path) const
{
    // With no picture, EncodeBmp writes one black pixel at the depth a picture would be made at
    // now.
    WriteBmpFile(path, EncodeBmp(picture_, Depth()));
}

} // namespace gui
