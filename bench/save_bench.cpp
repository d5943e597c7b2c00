// A full 720x576 frame made into a 24-bit BMP file, ours beside ImageMagick's
// `convert -size 720x576 -depth 8 BGRA:Scr.raw BMP3:out.bmp` (BMP3: so that it
// too writes 24 bits a pixel), the two taking turns after warm-up rounds:
// - in process: our read + decode + save timed here (SaveWork.h), beside
//   convert's own timing of the same command (its -bench option: the mean of
//   its iterations at its default thread count, run after those at fewer
//   threads, so warm as ours is);
// - whole process: save_bench_write (built beside this program) and convert,
//   each from its start to its exit, with its peak resident size;
// - the two files compared: bytes, and else the pixels and the header fields.
//   build/bench/save_bench [rounds]

#include "SaveWork.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char *kConvert = "/usr/bin/convert"; // not a stand-in earlier on PATH
constexpr int kWarmUps = 3;
constexpr int kBenchIterations = 5; // convert's -bench count, at each thread count

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Process {
    double ms = 0;   // start to exit, seen from here
    long rssKiB = 0; // its peak resident size
    std::string err; // its standard error
    bool ok = false; // exited with 0
};

// Runs a program to its end, its standard output thrown away. fork and exec
// rather than posix_spawn: a child made with vfork shares our memory until its
// exec, and the kernel then counts our peak as its own in the peak resident
// size wait4 reports. A forked copy only brings in what we hold at the time.
Process run(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Process p;
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return p;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(errPipe[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    if (pid > 0) {
        char chunk[4096];
        for (ssize_t n; (n = ::read(errPipe[0], chunk, sizeof chunk)) > 0;)
            p.err.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(errPipe[0]);
    if (pid < 0)
        return p;
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    p.ms = msSince(start);
    p.rssKiB = ru.ru_maxrss;
    p.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return p;
}

bool isImageMagick()
{
    FILE *p = ::popen((std::string(kConvert) + " -version 2>/dev/null").c_str(), "r");
    if (!p)
        return false;
    char line[256] = {};
    const bool ok = std::fgets(line, sizeof line, p) &&
                    std::string(line).find("ImageMagick") != std::string::npos;
    ::pclose(p);
    return ok;
}

// From -bench's last line, "  Performance[8]: 5i 280.301ips 0.66e 0.01u 0:00.017":
// milliseconds an iteration, and the thread count it ran at.
bool parseBench(const std::string &err, double &ms, int &threads)
{
    const std::size_t at = err.rfind("Performance[");
    if (at == std::string::npos)
        return false;
    int iterations = 0;
    double ips = 0;
    if (std::sscanf(err.c_str() + at, "Performance[%d]: %di %lfips", &threads, &iterations, &ips) !=
            3 ||
        ips <= 0)
        return false;
    ms = 1000.0 / ips;
    return true;
}

std::vector<unsigned char> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t u32At(const std::vector<unsigned char> &b, std::size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// "byte-identical", or whether the pixels are the same and which header
// fields differ.
std::string compareBmps(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    if (a == b)
        return "byte-identical";
    constexpr std::size_t kHeaders = 54;
    if (a.size() < kHeaders || b.size() < kHeaders)
        return "DIFFERENT (not BMP files)";
    const std::uint32_t offA = u32At(a, 10), offB = u32At(b, 10);
    const bool samePixels = offA <= a.size() && offB <= b.size() &&
                            std::equal(a.begin() + offA, a.end(), b.begin() + offB, b.end());
    struct Field {
        std::size_t at, size;
        const char *name;
    };
    const Field fields[] = {
        {2, 4, "bfSize"},       {6, 4, "bfReserved"},       {10, 4, "bfOffBits"},
        {14, 4, "biSize"},      {18, 4, "biWidth"},         {22, 4, "biHeight"},
        {26, 2, "biPlanes"},    {28, 2, "biBitCount"},      {30, 4, "biCompression"},
        {34, 4, "biSizeImage"}, {38, 4, "biXPelsPerMeter"}, {42, 4, "biYPelsPerMeter"},
        {46, 4, "biClrUsed"},   {50, 4, "biClrImportant"}};
    std::string differ;
    for (const Field &f : fields)
        if (!std::equal(a.begin() + f.at, a.begin() + f.at + f.size, b.begin() + f.at))
            differ += std::string(differ.empty() ? "" : ", ") + f.name + " " +
                      std::to_string(f.size == 4 ? u32At(a, f.at) : a[f.at] | a[f.at + 1] << 8) +
                      " vs " +
                      std::to_string(f.size == 4 ? u32At(b, f.at) : b[f.at] | b[f.at + 1] << 8);
    return std::string(samePixels ? "same pixels" : "DIFFERENT pixels") +
           (differ.empty() ? "" : "; header differs: " + differ);
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const std::string writer =
        (fs::read_symlink("/proc/self/exe").parent_path() / "save_bench_write").string();
    if (!fs::exists(writer)) {
        std::fprintf(stderr, "save_bench: no %s\n", writer.c_str());
        return 2;
    }
    if (!isImageMagick()) {
        std::fprintf(stderr, "save_bench: %s is not ImageMagick\n", kConvert);
        return 2;
    }
    QTemporaryDir dir;
    const auto path = [&](const char *name) { return dir.filePath(name).toStdString(); };
    const std::string raw = path("Scr.raw");

    // A dump whose bytes vary, the fourth of each pixel too.
    {
        std::vector<char> dump(kFrameBytes);
        for (std::size_t i = 0; i < dump.size(); ++i)
            dump[i] = static_cast<char>(i * 31 + (i >> 11));
        std::ofstream(raw, std::ios::binary).write(dump.data(), std::streamsize(dump.size()));
    }
    const auto convertArgs = [&](std::vector<std::string> first, const std::string &out) {
        for (const char *a : {"-size", "720x576", "-depth", "8"})
            first.push_back(a);
        first.push_back("BGRA:" + raw);
        first.push_back("BMP3:" + out);
        return first;
    };

    std::vector<double> oursIn, oursSave, imIn, oursWhole, imWhole;
    long oursRss = 0, imRss = 0;
    int threads = 0;
    bool ok = true;
    for (int r = 0; r < kWarmUps + rounds && ok; ++r) {
        const bool timed = r >= kWarmUps;
        const auto oursInProcess = [&] {
            fs::remove(path("ours-in.bmp"));
            const bench::SaveTimes t = bench::RawToBmp(raw, path("ours-in.bmp"));
            ok = ok && t.ok;
            if (timed) {
                oursIn.push_back(t.totalMs);
                oursSave.push_back(t.saveMs);
            }
        };
        const auto imInProcess = [&] {
            fs::remove(path("im-in.bmp"));
            const Process p = run(convertArgs(
                {kConvert, "-bench", std::to_string(kBenchIterations)}, path("im-in.bmp")));
            double ms = 0;
            ok = ok && p.ok && parseBench(p.err, ms, threads);
            if (timed)
                imIn.push_back(ms);
        };
        const auto oursProcess = [&] {
            fs::remove(path("ours.bmp"));
            const Process p = run({writer, raw, path("ours.bmp")});
            ok = ok && p.ok;
            if (timed) {
                oursWhole.push_back(p.ms);
                oursRss = std::max(oursRss, p.rssKiB);
            }
        };
        const auto imProcess = [&] {
            fs::remove(path("im.bmp"));
            const Process p = run(convertArgs({kConvert}, path("im.bmp")));
            ok = ok && p.ok;
            if (timed) {
                imWhole.push_back(p.ms);
                imRss = std::max(imRss, p.rssKiB);
            }
        };
        // Turn about who goes first, so neither always follows the other.
        if (r % 2 == 0) {
            oursInProcess();
            imInProcess();
            oursProcess();
            imProcess();
        } else {
            imInProcess();
            oursInProcess();
            imProcess();
            oursProcess();
        }
    }
    if (!ok) {
        std::puts("save_bench: a run failed");
        return 1;
    }

    const std::vector<unsigned char> ours = readFile(path("ours.bmp"));
    const std::string same = compareBmps(ours, readFile(path("im.bmp")));
    const double oi = medianOf(oursIn), ii = medianOf(imIn);
    const double ow = medianOf(oursWhole), iw = medianOf(imWhole);
    std::printf("raw 720x576 frame -> 24-bit BMP (%zu B), %d rounds after %d warm-up rounds,\n"
                "ours and convert's taking turns; medians in ms\n\n",
                ours.size(), rounds, kWarmUps);
    std::printf("%-46s %8s %8s %7s\n", "", "ours", "convert", "ratio");
    std::printf("%-46s %8.2f %8.2f %7.2f\n", "in process, ms: read + decode + encode + write", oi,
                ii, oi / ii);
    std::printf("%-46s %8.2f %8s %7s\n", "in process, ms: encode + write (Save Image)",
                medianOf(oursSave), "-", "-");
    std::printf("%-46s %8.2f %8.2f %7.2f\n", "whole process, ms", ow, iw, ow / iw);
    std::printf("%-46s %8ld %8ld %7.2f\n", "whole process, peak RSS KiB (largest)", oursRss, imRss,
                double(oursRss) / double(imRss));
    std::printf("\nratio: ours / convert's. Ours in process: one round timed here. convert in\n"
                "process: its own -bench %d, the mean of an iteration at %d threads (its\n"
                "default), after its runs at fewer threads. Peak RSS floor: a child running\n"
                "/bin/true reports %ld KiB.\n"
                "Files: %s.\n",
                kBenchIterations, threads, run({"/bin/true"}).rssKiB, same.c_str());
    return same.rfind("DIFFERENT", 0) == 0 ? 1 : 0;
}
