// The BMP encoder over small pictures of any format and any asked depth. At
// 24, 16 and 15 the headers must agree with each other and with the pixel
// data, and the rows must hold the picture bottom up; any other depth throws
// EInvalidGraphic.
//
// Input: width % 65, height % 65 (0 makes a null picture), the depth as a
// signed byte, the picture's format (index into kFormats), then pixel bytes
// that fill the picture's rows over and over.

#include "Fuzz.h"
#include "gui/Bmp.h"
#include "sys/Errors.h"

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The fourth input byte picks one of these twelve formats by its remainder, so the encoder meets
// indexed, one-bit, grey, 16-bit, packed 24-bit, 64-bit and 30-bit pictures alike.
const QImage::Format kFormats[] = {
    QImage::Format_RGB32,    QImage::Format_ARGB32,     QImage::Format_ARGB32_Premultiplied,
    QImage::Format_RGB16,    QImage::Format_RGB555,     QImage::Format_RGB888,
    QImage::Format_Indexed8, QImage::Format_Grayscale8, QImage::Format_Mono,
    QImage::Format_RGBA8888, QImage::Format_RGBX64,     QImage::Format_BGR30,
};

// Reads width bytes from at as a little-endian number, taking the highest byte first and shifting
// it up; bytes 0x36 0 0 0 give 54.
std::uint32_t Le(const Bytes &b, std::size_t at, int width)
{
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | b[at + i];
    return v;
}

// A zero width or height gives a null picture; otherwise every byte of every scan line, padding
// included, comes from pixels, wrapping round, so that with three bytes a, b, c and eight bytes a
// line the first line reads a b c a b c a b and the next starts at c.
QImage MakePicture(int width, int height, QImage::Format format, const std::uint8_t *pixels,
                   std::size_t count)
{
    if (width == 0 || height == 0)
        return QImage();
    QImage picture(width, height, format);
    // Indexed and one-bit pictures get a full colour table, so that any index byte names a colour.
    if (format == QImage::Format_Indexed8 || format == QImage::Format_Mono) {
        QList<QRgb> table;
        for (int i = 0; i < (format == QImage::Format_Mono ? 2 : 256); ++i)
            table.push_back(qRgb(i, 255 - i, i * 7));
        picture.setColorTable(table);
    }
    // Keeps the picture defined when no pixel bytes follow the header.
    picture.fill(0);
    std::size_t next = 0;
    // Stopping at count 0 keeps the remainder below from dividing by zero.
    for (int y = 0; y < height && count > 0; ++y) {
        uchar *line = picture.scanLine(y);
        for (qsizetype x = 0; x < picture.bytesPerLine(); ++x)
            line[x] = pixels[next++ % count];
    }
    return picture;
}

// A null picture is expected back as one black pixel; 15 and 16 both write 16-bit words, and only
// 16 adds the three 4-byte masks after the headers.
void CheckFile(const Bytes &file, const QImage &picture, int depth)
{
    const bool null = picture.isNull();
    const int width = null ? 1 : picture.width();
    const int height = null ? 1 : picture.height();
    const int bitCount = depth == 24 ? 24 : 16;
    const std::uint32_t offBits = 54 + (depth == 16 ? 12 : 0);
    // Rows are padded to whole 4-byte words: width 5 at 24 bits is 15 bytes, rounded to 16; at 16
    // bits, 10 rounded to 12.
    const std::uint32_t rowBytes = (width * bitCount / 8 + 3) & ~3u;

    // Checked first, so that the fixed header offsets read below lie inside the file.
    fuzz::Require(file.size() >= 54, "shorter than the two headers");
    fuzz::Require(file[0] == 'B' && file[1] == 'M', "no BM");
    fuzz::Require(Le(file, 2, 4) == file.size(), "bfSize is not the file's length");
    fuzz::Require(Le(file, 6, 4) == 0, "reserved fields not 0");
    fuzz::Require(Le(file, 10, 4) == offBits, "bfOffBits is not where the rows start");
    fuzz::Require(Le(file, 14, 4) == 40, "biSize not 40");
    fuzz::Require(Le(file, 18, 4) == std::uint32_t(width), "biWidth is not the width");
    fuzz::Require(Le(file, 22, 4) == std::uint32_t(height), "biHeight is not the height");
    fuzz::Require(Le(file, 26, 2) == 1, "biPlanes not 1");
    fuzz::Require(Le(file, 28, 2) == std::uint32_t(bitCount), "biBitCount wrong for the depth");
    fuzz::Require(Le(file, 30, 4) == (depth == 16 ? 3u : 0u), "biCompression wrong for the depth");
    fuzz::Require(Le(file, 34, 4) == rowBytes * height, "biSizeImage is not padded row * height");
    // Ties the header's figures to the real length, so that every row read below lies inside the
    // file.
    fuzz::Require(offBits + rowBytes * height == file.size(), "pixel data is not biSizeImage long");
    fuzz::Require(Le(file, 46, 4) == 0 && Le(file, 50, 4) == 0, "a palette is announced");
    if (depth == 16)
        fuzz::Require(Le(file, 54, 4) == 0xF800 && Le(file, 58, 4) == 0x07E0 &&
                          Le(file, 62, 4) == 0x001F,
                      "the 5-6-5 masks are not there");

    // The rows, bottom up, against the picture in the depth's format.
    const QImage::Format format = depth == 24   ? QImage::Format_RGB32
                                  : depth == 16 ? QImage::Format_RGB16
                                                : QImage::Format_RGB555;
    // The picture converted to the depth's own format is what the rows must hold.
    QImage expected = null ? QImage(1, 1, format) : picture.convertToFormat(format);
    if (null)
        expected.fill(0);
    for (int y = 0; y < height; ++y) {
        // The picture's top row y is stored last: with height 3, row 0 sits at offBits + 2 *
        // rowBytes.
        const std::size_t row = offBits + std::size_t(height - 1 - y) * rowBytes;
        for (int x = 0; x < width; ++x) {
            if (depth == 24) {
                const QRgb want = reinterpret_cast<const QRgb *>(expected.constScanLine(y))[x];
                const std::size_t at = row + std::size_t(x) * 3;
                fuzz::Require(file[at] == qBlue(want) && file[at + 1] == qGreen(want) &&
                                  file[at + 2] == qRed(want),
                              "a 24-bit pixel differs from the picture");
            } else {
                std::uint16_t want =
                    reinterpret_cast<const quint16 *>(expected.constScanLine(y))[x];
                // At 15 the file's word must have its top bit clear, whatever the converted
                // picture holds there.
                if (depth == 15)
                    want &= 0x7FFF;
                fuzz::Require(Le(file, row + std::size_t(x) * 2, 2) == want,
                              "a 16-bit pixel differs from the picture");
            }
        }
        // Every byte between the pixels' end and rowBytes must be 0.
        for (std::size_t p = std::size_t(width) * bitCount / 8; p < rowBytes; ++p)
            fuzz::Require(file[row + p] == 0, "row padding not 0");
    }

    // Qt's own reader sees the same picture.
    const QImage read = QImage::fromData(file.data(), int(file.size()), "BMP");
    // A second reader must take the file for a picture of the same size.
    fuzz::Require(!read.isNull() && read.width() == width && read.height() == height,
                  "Qt's reader does not read the file back");
    // By colour, not by word: the top bit of a 5-5-5 word carries none.
    const QImage readBack = read.convertToFormat(format);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            fuzz::Require(readBack.pixel(x, y) == expected.pixel(x, y),
                          "Qt's reader sees other pixels");
}

} // namespace

// A missing header byte counts as 0; the depth byte is signed, so 0xE8 asks for -24.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    std::uint8_t head[4] = {};
    std::memcpy(head, bytes, size < 4 ? size : 4);
    const int width = head[0] % 65;
    const int height = head[1] % 65;
    const int depth = static_cast<std::int8_t>(head[2]);
    const QImage::Format format = kFormats[head[3] % std::size(kFormats)];
    // The pixel bytes are all input after the four header bytes; an input of four bytes or fewer
    // gives none.
    const QImage picture =
        MakePicture(width, height, format, bytes + (size < 4 ? size : 4), size < 4 ? 0 : size - 4);

    const bool valid = depth == 24 || depth == 16 || depth == 15;
    Bytes file;
    // Only the encode is guarded: a valid depth must not throw, and any other must throw
    // EInvalidGraphic and nothing else.
    try {
        file = gui::EncodeBmp(picture, depth);
    } catch (const sys::EInvalidGraphic &) {
        fuzz::Require(!valid, "EInvalidGraphic at a depth of 24, 16 or 15");
        return 0;
    }
    fuzz::Require(valid, "no EInvalidGraphic at a depth other than 24, 16 or 15");
    CheckFile(file, picture, depth);
    return 0;
}
