#pragma once
// The program's one working bitmap: sized, drawn pixel by pixel, shown by
// sharing its picture with an image area, and saved as a BMP file.

#include <QImage>

#include <cstdint>
#include <functional>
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
    Bitmap &owner_;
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
    // The picture itself, implicitly shared: a copy costs no pixel copy.
    const QImage &Picture() const { return picture_; }

    // Writes the picture as a BMP file, creating or replacing it.
    void SaveToFile(const std::string &path) const;

private:
    friend class BitmapCanvas;
    void makePicture();

    int width_ = 0;
    int height_ = 0;
    int depth_ = 0;
    QImage picture_;
    BitmapCanvas canvas_;
};

} // namespace gui
