#pragma once
// What save_bench times in its own process and save_bench_write does as a
// whole process: the work ImageMagick's `convert -size 720x576 -depth 8
// BGRA:Scr.raw BMP3:out.bmp` does, done our way. The frame is read in one go,
// painted into a Bitmap pixel by pixel as the capture's decode does, and
// saved at depth 24 by Save Image's own call.

#include "gui/Bitmap.h"
#include "unit1.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct SaveTimes {
    double totalMs = 0; // read + decode + save
    double saveMs = 0;  // Bitmap::SaveToFile alone: encode + write
    bool ok = false;
};

inline SaveTimes RawToBmp(const std::string &raw, const std::string &bmp)
{
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    SaveTimes t;
    const auto start = Clock::now();
    std::vector<std::uint8_t> dump(kFrameBytes);
    std::ifstream in(raw, std::ios::binary);
    if (!in.read(reinterpret_cast<char *>(dump.data()), static_cast<std::streamsize>(dump.size())))
        return t;

    gui::SetDisplayDepthSource([] { return 24; });
    gui::Bitmap bit;
    bit.SetWidth(kFrameWidth);
    bit.SetHeight(kFrameHeight);
    std::size_t i = 0;
    for (int y = 0; y < kFrameHeight; ++y) {
        for (int x = 0; x < kFrameWidth; ++x, i += kBytesPerPixel) {
            // Blue, green, red in the file; red in the low byte of the colour.
            bit.Canvas().SetPixel(x, y,
                                  gui::TGraphicsColor{dump[i]} << 16 |
                                      gui::TGraphicsColor{dump[i + 1]} << 8 | dump[i + 2]);
        }
    }
    const auto decoded = Clock::now();
    bit.SaveToFile(bmp);
    const auto saved = Clock::now();
    t.totalMs = ms(start, saved);
    t.saveMs = ms(decoded, saved);
    t.ok = true;
    return t;
}

} // namespace bench
