#pragma once
// The Windows bitmap (BMP) file the program saves: 14-byte file header,
// 40-byte information header, the three colour masks at depth 16, then the
// rows from the bottom up, each padded to 4 bytes.

#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

namespace gui {

// Encodes a picture of the given colour depth (24, 16 or 15). A null picture
// is written as 1 x 1. Throws sys::EInvalidGraphic for any other depth.
std::vector<std::uint8_t> EncodeBmp(const QImage &picture, int depth);

// Makes the bytes the whole contents of the file at path. Throws
// sys::EFCreateError when it cannot be created and sys::EWriteError when the
// bytes cannot all be written.
void WriteBmpFile(const std::string &path, const std::vector<std::uint8_t> &bytes);

} // namespace gui
