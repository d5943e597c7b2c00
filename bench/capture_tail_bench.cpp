// Times the tail of a capture on a full frame: the read of Scr.raw one byte a
// call, the decode into the bitmap and the display, with the window's event
// pumping; beside ImageMagick turning the same dump into a BMP file.
//   xvfb-run -a build/bench/capture_tail_bench

#include "gui/Application.h"
#include "unit1.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    gui::Application application(argc, argv);
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    {
        std::vector<char> dump(kFrameBytes);
        for (std::size_t i = 0; i < dump.size(); ++i)
            dump[i] = static_cast<char>(i * 31 + (i >> 11));
        std::ofstream("Scr.raw", std::ios::binary).write(dump.data(), dump.size());
    }
    application.CreateForm(Form1);
    Form1->show();
    application.ProcessMessages();

    constexpr int kRuns = 15;
    std::vector<double> tail;
    for (int i = 0; i < kRuns; ++i) {
        Form1->Memo1->setVisible(true);
        Form1->Label1->setVisible(true);
        QElapsedTimer clock;
        clock.start();
        Form1->decodeDump();
        tail.push_back(clock.nsecsElapsed() / 1e6);
    }

    std::vector<double> convert;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system("/usr/bin/convert -size 720x576 -depth 8 BGRA:Scr.raw out.bmp") != 0) {
            std::puts("convert failed");
            break;
        }
        convert.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }

    std::printf("capture tail (read + decode + display, with pumping): median %.1f ms, best %.1f ms "
                "over %d runs\n",
                medianOf(tail), *std::min_element(tail.begin(), tail.end()), kRuns);
    if (!convert.empty())
        std::printf("convert BGRA -> BMP, whole process:                median %.1f ms\n",
                    medianOf(convert));
    return 0;
}
