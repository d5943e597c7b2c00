#pragma once
// Framebuffer dumps for tests, and a working directory of the test's own.

#include <QImage>
#include <QTemporaryDir>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A full 720 x 576 dump whose every pixel differs from its neighbours: blue
// from x, green from y, red from both; the unused fourth byte is noise.
std::vector<std::uint8_t> MakeFrame();

// The colour the program must show for pixel (x, y) of a dump.
QRgb FramePixel(const std::vector<std::uint8_t> &dump, int x, int y);

void WriteFile(const std::string &path, const std::vector<std::uint8_t> &bytes);
std::vector<std::uint8_t> ReadFile(const std::string &path);

// Makes a fresh temporary directory the working directory, and puts the old
// one back when it goes.
class ScopedWorkDir {
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir &) = delete;
    ScopedWorkDir &operator=(const ScopedWorkDir &) = delete;

    QString path() const { return dir_.path(); }

private:
    QString previous_;
    QTemporaryDir dir_;
};

} // namespace testsupport
