// Times "Save Image" on a full frame at depth 24: the BMP encoding of Bit and
// the write of the file, beside ImageMagick turning the raw dump into a BMP
// file (its whole process, as a user would run it).
//   build/bench/save_bench [runs]

#include "gui/Bitmap.h"
#include "gui/Bmp.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 576;
constexpr const char *kConvert = "/usr/bin/convert"; // not a stand-in earlier on PATH

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a program to its end; false unless it exited with 0.
bool run(const std::vector<std::string> &args, bool quiet)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool isImageMagick()
{
    FILE *p = ::popen((std::string(kConvert) + " -version 2>/dev/null").c_str(), "r");
    if (!p)
        return false;
    char line[256] = {};
    const bool ok = std::fgets(line, sizeof line, p) && std::string(line).find("ImageMagick") != std::string::npos;
    ::pclose(p);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 101;
    QTemporaryDir dir;
    const std::string raw = dir.filePath("Scr.raw").toStdString();
    const std::string saved = dir.filePath("shot.bmp").toStdString();

    // A dump whose bytes vary, painted into Bit the way the decode does.
    std::vector<std::uint8_t> dump(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::size_t i = 0; i < dump.size(); ++i)
        dump[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char *>(dump.data()), static_cast<std::streamsize>(dump.size()));

    gui::SetDisplayDepthSource([] { return 24; });
    gui::Bitmap bit;
    bit.SetWidth(kWidth);
    bit.SetHeight(kHeight);
    for (int y = 0, i = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x, i += 4)
            bit.Canvas().SetPixel(x, y, gui::TGraphicsColor(dump[i]) << 16 | dump[i + 1] << 8 | dump[i + 2]);

    std::vector<double> encode, write, save;
    std::size_t size = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        const std::vector<std::uint8_t> bytes = gui::EncodeBmp(bit.Picture(), bit.Depth());
        const double encoded = msSince(start);
        gui::WriteBmpFile(saved, bytes);
        const double total = msSince(start);
        encode.push_back(encoded);
        write.push_back(total - encoded);
        save.push_back(total);
        size = bytes.size();
    }

    std::vector<double> convert;
    if (isImageMagick()) {
        const std::string out = dir.filePath("convert.bmp").toStdString();
        const std::vector<std::string> args = {kConvert, "-size", "720x576", "-depth", "8", "BGRA:" + raw, out};
        for (int r = 0; r < std::max(5, runs / 10); ++r) {
            const auto start = Clock::now();
            if (!run(args, true)) {
                std::puts("convert failed");
                convert.clear();
                break;
            }
            convert.push_back(msSince(start));
        }
    } else {
        std::printf("%s is not ImageMagick: no comparison\n", kConvert);
    }

    std::printf("save of a %dx%d picture at depth 24 (%zu bytes), %d runs:\n", kWidth, kHeight, size, runs);
    std::printf("  encode            median %6.2f ms  best %6.2f ms\n", medianOf(encode),
                *std::min_element(encode.begin(), encode.end()));
    std::printf("  write             median %6.2f ms  best %6.2f ms\n", medianOf(write),
                *std::min_element(write.begin(), write.end()));
    std::printf("  encode + write    median %6.2f ms  best %6.2f ms  (target <= 10 ms)\n", medianOf(save),
                *std::min_element(save.begin(), save.end()));
    if (!convert.empty())
        std::printf("  convert, process  median %6.2f ms  best %6.2f ms  (%zu runs)\n", medianOf(convert),
                    *std::min_element(convert.begin(), convert.end()), convert.size());
    const bool met = medianOf(save) <= 10.0 && (convert.empty() || medianOf(save) < medianOf(convert));
    std::printf("%s\n", met ? "target met" : "target missed");
    return met ? 0 : 1;
}
