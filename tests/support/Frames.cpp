/*
 * Builds synthetic 720 x 576 dumps of four bytes per pixel, maps a dump's pixel to its colour,
 * moves bytes to and from disk, and gives a test a temporary working directory of its own.
 */
#include "support/Frames.h"

#include <QDir>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

std::vector<std::uint8_t> MakeFrame()
{
    std::vector<std::uint8_t> dump(720 * 576 * 4);
    std::uint32_t noise = 12345;
    for (int y = 0; y < 576; ++y)
        for (int x = 0; x < 720; ++x) {
            std::uint8_t *p = &dump[(y * 720 + x) * 4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x * 7 + y * 3);
            // A linear congruential step from a fixed seed, so the noise byte is the same on every
            // run.
            noise = noise * 1103515245u + 12345u;
            p[3] = static_cast<std::uint8_t>(noise >> 16);
        }
    return dump;
}

QRgb FramePixel(const std::vector<std::uint8_t> &dump, int x, int y)
{
    // 2880 is one row's bytes (720 × 4); the bytes run blue, green, red, and the fourth is
    // ignored.
    const std::uint8_t *p = &dump[static_cast<std::size_t>(y) * 2880 + x * 4];
    return qRgb(p[2], p[1], p[0]);
}

void WriteFile(const std::string &path, const std::vector<std::uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ScopedWorkDir::ScopedWorkDir() : previous_(QDir::currentPath())
{
    if (!dir_.isValid() || !QDir::setCurrent(dir_.path()))
        throw std::runtime_error("no temporary working directory");
}

// The old directory is made current again before dir_ is destroyed, so the temporary directory is
// no longer the working directory when it is removed.
ScopedWorkDir::~ScopedWorkDir() { QDir::setCurrent(previous_); }

} // namespace testsupport
