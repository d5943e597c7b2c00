// Times the tail of a capture on a full frame (the read of Scr.raw one byte a
// call, the decode into the bitmap pixel by pixel, the display, with the
// window's event pumping) beside the floor for the same work: one bulk read,
// the same 33,177 + 576 pumps, a scanline decode and the same display. The two
// take turns in one run, after a warm-up, and their medians are compared.
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/capture_tail_bench

#include "gui/Application.h"
#include "sys/Descriptor.h"
#include "unit1.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWarmUp = 3;
constexpr int kRuns = 51;

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The window as a capture leaves it for the decode, its repaints done before
// the clock starts.
void coverImageArea()
{
    Form1->Memo1->setVisible(true);
    Form1->Label1->setVisible(true);
    Application->ProcessMessages();
}

double timeTail()
{
    coverImageArea();
    QElapsedTimer clock;
    clock.start();
    Form1->decodeDump();
    return clock.nsecsElapsed() / 1e6;
}

// The same work done the cheapest way, with the same pumping.
double timeFloor(std::vector<std::uint8_t> &raw)
{
    coverImageArea();
    QElapsedTimer clock;
    clock.start();

    sys::Descriptor fd(::open("Scr.raw", O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ::fstat(fd.get(), &st);
    raw.resize(static_cast<std::size_t>(st.st_size) + kRawFBSlack);
    for (std::size_t at = 0; at < static_cast<std::size_t>(st.st_size);) {
        const ssize_t got = ::read(fd.get(), raw.data() + at, st.st_size - at);
        if (got <= 0)
            break;
        at += static_cast<std::size_t>(got);
    }
    fd.reset();
    // As many pumps as the byte-a-call read makes: one a 50th call, the call
    // that finds the end included.
    for (std::int64_t n = (st.st_size + 1) / 50; n > 0; --n)
        Application->ProcessMessages();

    QImage picture(kFrameWidth, kFrameHeight, QImage::Format_RGB32);
    for (int y = 0; y < kFrameHeight; ++y) {
        auto *line = reinterpret_cast<quint32 *>(picture.scanLine(y));
        const std::uint8_t *p = raw.data() + static_cast<std::size_t>(y) * kFrameStride;
        for (int x = 0; x < kFrameWidth; ++x, p += kBytesPerPixel)
            line[x] = 0xFF000000u | quint32{p[2]} << 16 | quint32{p[1]} << 8 | p[0];
        Application->ProcessMessages();
    }

    Form1->Memo1->setVisible(false);
    Form1->Image1->SetPicture(picture);
    Form1->Image1->Refresh();
    Form1->Label1->setVisible(false);
    return clock.nsecsElapsed() / 1e6;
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

    std::vector<std::uint8_t> raw;
    std::vector<double> tail, floor;
    std::uint64_t tailPumps = 0, floorPumps = 0;
    for (int i = 0; i < kWarmUp + kRuns; ++i) {
        // Taking turns, each going first every other time, so that a busy
        // machine weighs on both alike.
        double t = 0, f = 0;
        std::uint64_t before = application.ProcessMessagesCount();
        if (i % 2 == 0) {
            t = timeTail();
            tailPumps = application.ProcessMessagesCount() - before - 1;
            before = application.ProcessMessagesCount();
            f = timeFloor(raw);
            floorPumps = application.ProcessMessagesCount() - before - 1;
        } else {
            f = timeFloor(raw);
            floorPumps = application.ProcessMessagesCount() - before - 1;
            before = application.ProcessMessagesCount();
            t = timeTail();
            tailPumps = application.ProcessMessagesCount() - before - 1;
        }
        if (i >= kWarmUp) {
            tail.push_back(t);
            floor.push_back(f);
        }
    }
    if (Bit->Depth() != 24 || tailPumps != floorPumps) {
        std::printf("not comparable: picture depth %d, pumps %llu (tail) and %llu (floor)\n",
                    Bit->Depth(), static_cast<unsigned long long>(tailPumps),
                    static_cast<unsigned long long>(floorPumps));
        return 1;
    }

    const double tailMedian = medianOf(tail), floorMedian = medianOf(floor);
    std::printf("capture tail (byte-a-call read + pixel decode + display): median %.2f ms, best "
                "%.2f ms\n",
                tailMedian, *std::min_element(tail.begin(), tail.end()));
    std::printf("floor (bulk read + scanline decode + display):            median %.2f ms, best "
                "%.2f ms\n",
                floorMedian, *std::min_element(floor.begin(), floor.end()));
    // Each run beside the floor run it took turns with: a load that comes and
    // goes weighs on both of a pair alike.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < tail.size(); ++i)
        ratios.push_back(tail[i] / floor[i]);
    std::printf("tail / floor: %.3f, median of the pairs %.3f   (%d runs each, %llu pumps each, "
                "%u cores)\n",
                tailMedian / floorMedian, medianOf(ratios), kRuns,
                static_cast<unsigned long long>(tailPumps), std::thread::hardware_concurrency());
    return 0;
}
