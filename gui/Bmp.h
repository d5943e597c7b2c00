#pragma once
// The Windows bitmap (BMP) file the program saves: 14-byte file header,
// 40-byte information header, the three colour masks at depth 16, then the
// rows from the bottom up, each padded to 4 bytes.

#include <QImage>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gui {

// The sizes of the file of a picture, counted in 64 bits.
struct BmpSize {
    std::uint64_t rowBytes;   // one row, padded to 4 bytes
    std::uint64_t imageBytes; // all the rows: biSizeImage
    std::uint64_t fileBytes;  // headers, masks and rows: bfSize
};

// The sizes of the file EncodeBmp makes of a picture of width x height pixels
// at the given depth; nothing when the file would not fit the 32 bits that
// the headers give its sizes (4 GiB less one byte). Throws
// sys::EInvalidGraphic for a depth EncodeBmp refuses.
std::optional<BmpSize> BmpSizeFor(int width, int height, int depth);

// Encodes a picture of the given colour depth (24, 16 or 15). A null picture
// is written as 1 x 1. Throws sys::EInvalidGraphic for any other depth, and
// for a picture too large for the format.
std::vector<std::uint8_t> EncodeBmp(const QImage &picture, int depth);

// Makes the bytes the whole contents of the file at path. Throws
// sys::EFCreateError when it cannot be created and sys::EWriteError when the
// bytes cannot all be written.
void WriteBmpFile(const std::string &path, const std::vector<std::uint8_t> &bytes);

} // namespace gui
