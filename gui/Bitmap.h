#pragma once
// The program's one working bitmap: sized, drawn pixel by pixel, shown by
// sharing its picture with an image area, and saved as a BMP file.

#include <QImage>
#include <QtEndian>

#include <cstdint>
#include <functional>
#include <new>
#include <string>

namespace gui {

// One pixel's colour as the canvas takes it: red in the low byte, then green,
// then blue, the top byte 0 (0x00BBGGRR).
using TGraphicsColor = std::uint32_t;

// Pictures are made at the display's depth, but never deeper than this.
inline constexpr int kMaxPictureDepth = 24;

// The colour depth the next picture is made at. The default asks the primary
// screen; tests put another source in its place.
int DisplayDepth();
void SetDisplayDepthSource(std::function<int()> source);

class Bitmap;

class BitmapCanvas {
public:
    explicit BitmapCanvas(Bitmap &owner) : owner_(owner) {}
    // Draws one pixel in the picture's form of the colour, making the picture
    // at the first one; a pixel outside the bitmap is left out. Throws
    // std::bad_alloc when there is no memory for the picture.
    void SetPixel(int x, int y, TGraphicsColor color);

private:
    friend class Bitmap;
    // How the picture holds one pixel, for the depths it is made at.
    enum class PixelForm { Rgb32, Rgb16, Rgb555 };

    Bitmap &owner_;
    // Where SetPixel draws and within which bounds, kept here so that a pixel
    // costs no look-up through the bitmap. The bounds are 0 until the bitmap
    // has readied drawing since its picture was last made, dropped or shared,
    // so that one bounds test also catches a picture not ready.
    uchar *pixels_ = nullptr;
    unsigned width_ = 0;
    unsigned height_ = 0;
    qsizetype stride_ = 0;
    PixelForm form_ = PixelForm::Rgb32;
};

class Bitmap {
public:
    Bitmap() : canvas_(*this) {}
    Bitmap(const Bitmap &) = delete;
    Bitmap &operator=(const Bitmap &) = delete;

    // Drops the picture; width and height become 0. A picture shared with an
    // image area stays with it.
    void FreeImage();
    void SetWidth(int width);
    void SetHeight(int height);
    int Width() const { return width_; }
    int Height() const { return height_; }

    BitmapCanvas &Canvas() { return canvas_; }

    // True once a pixel has been written since the last FreeImage().
    bool HasPicture() const { return !picture_.isNull(); }
    // The picture's colour depth; without a picture, the depth one would be
    // made at now.
    int Depth() const;
    // A share of the picture, which costs no pixel copy; the next pixel drawn
    // gives the bitmap pixels of its own first, so the share keeps what it shows.
    QImage Picture() const
    {
        stopDrawing();
        return picture_;
    }

    // Writes the picture as a BMP file, creating or replacing it.
    void SaveToFile(const std::string &path) const;

private:
    friend class BitmapCanvas;
    void makePicture();
    // For a pixel inside the bitmap: makes the picture if there is none and
    // readies the canvas to draw into pixels that belong to it alone. False
    // for a pixel outside.
    bool prepareDrawing(int x, int y);
    void stopDrawing() const
    {
        canvas_.pixels_ = nullptr;
        canvas_.width_ = canvas_.height_ = 0;
    }

    int width_ = 0;
    int height_ = 0;
    int depth_ = 0;
    QImage picture_;
    mutable BitmapCanvas canvas_;
};

// Inline and straight into the picture's row: a decode draws more than
// 400,000 pixels, one call each.
inline void BitmapCanvas::SetPixel(int x, int y, TGraphicsColor color)
{
    if ((static_cast<unsigned>(x) >= width_ || static_cast<unsigned>(y) >= height_) &&
        !owner_.prepareDrawing(x, y))
        return;
    uchar *line = pixels_ + y * stride_;
    // The display's form of the colour: a shallower display keeps only the
    // top bits of each channel.
    if (form_ == PixelForm::Rgb32) {
        // 0x00BBGGRR becomes 0xFFRRGGBB: its bytes in reverse order, opaque.
        reinterpret_cast<quint32 *>(line)[x] = qbswap(color) >> 8 | 0xFF000000u;
        return;
    }
    const unsigned r = color & 0xFF;
    const unsigned g = (color >> 8) & 0xFF;
    const unsigned bl = (color >> 16) & 0xFF;
    reinterpret_cast<quint16 *>(line)[x] =
        form_ == PixelForm::Rgb16 ? static_cast<quint16>((r >> 3) << 11 | (g >> 2) << 5 | bl >> 3)
                                  : static_cast<quint16>((r >> 3) << 10 | (g >> 3) << 5 | bl >> 3);
}

} // namespace gui
