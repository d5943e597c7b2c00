// The FTP download against a real server (pyftpdlib on a loopback address),
// beside curl fetching the same file from the same server. Each download is a
// process of its own, ours (ftp_bench_get, built beside this program) and
// curl's taking turns, after warm-up runs of both:
// - whole process: from its start to its exit, measured from here;
// - in process: the download as the process itself times it (our call to
//   net::FtpGetFile; curl's time_total);
// - peak memory: the process's peak resident size.
// Every fetched file is checked against the server's copy, byte for byte.
//
//   unshare -n bash -c 'ip link set lo up; build/bench/ftp_bench [127.0.0.N]'
//
// The server is the tests' own script (tests/support/ftp_server.py), found
// beside this source file; it exits by itself after its deadline.
#include "net/Ftp.h"
#include "unit1.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBigBytes = 64u << 20;
constexpr const char *kUser = "box";
constexpr const char *kPassword = "secret";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output, when asked for
};

// fork and exec rather than posix_spawn: a child made with vfork shares our
// memory until its exec, and the kernel then counts our peak as its own in
// the peak resident size wait4 reports. A forked copy only brings in what we
// hold at the time, a few hundred KiB.
Child Spawn(const std::vector<std::string> &args, bool captureOutput)
{
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        if (captureOutput)
            ::dup2(pipeFds[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (captureOutput) {
        ::close(pipeFds[1]);
        c.out = pipeFds[0];
        if (c.pid < 0)
            ::close(c.out);
    }
    return c;
}

// Waits for the child; its exit status and its own peak resident size (KiB).
int Wait(pid_t pid, long &maxRssKiB)
{
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    maxRssKiB = ru.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadAll(int fd)
{
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

bool Accepts(const std::string &address)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(21);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

void WritePattern(const fs::path &name, std::size_t size)
{
    std::vector<char> chunk(1 << 20);
    std::ofstream out(name, std::ios::binary);
    for (std::size_t done = 0; done < size; done += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(((done + i) * 7 + (done + i) / 251) & 0xff);
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
    }
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool SameBytes(const fs::path &a, const fs::path &b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    while (x && y) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() ||
            !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin()))
            return false;
    }
    return x.eof() && y.eof();
}

// One download, one process.
struct Run {
    double whole = 0; // seconds, start to exit, seen from here
    double own = 0;   // seconds, as the process timed its download
    long rssKiB = 0;
    bool ok = false;
};

Run RunOnce(const std::vector<std::string> &args, const fs::path &local, const fs::path &source)
{
    std::error_code ec;
    fs::remove(local, ec); // each run creates its file afresh
    Run r;
    const auto start = Clock::now();
    Child c = Spawn(args, true);
    if (c.pid < 0)
        return r;
    const std::string out = ReadAll(c.out);
    const int status = Wait(c.pid, r.rssKiB);
    r.whole = Seconds(start);
    r.own = std::atof(out.c_str());
    r.ok = status == 0 && r.own > 0 && SameBytes(local, source);
    return r;
}

struct Series {
    std::vector<double> whole, own;
    long rssKiB = 0; // the largest of its processes'
    bool ok = true;

    void add(const Run &r)
    {
        whole.push_back(r.whole);
        own.push_back(r.own);
        rssKiB = std::max(rssKiB, r.rssKiB);
        ok = ok && r.ok;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const std::string host = argc > 1 ? argv[1] : "127.0.0.9";
    if (host.rfind("127.0.0.", 0) != 0) {
        std::fprintf(stderr, "ftp_bench: only a 127.0.0.x address will do\n");
        return 2;
    }
    const fs::path script =
        fs::path(__FILE__).parent_path().parent_path() / "tests" / "support" / "ftp_server.py";
    const fs::path getter = fs::read_symlink("/proc/self/exe").parent_path() / "ftp_bench_get";
    for (const fs::path &needed : {script, getter, fs::path("/usr/bin/curl")}) {
        if (!fs::exists(needed)) {
            std::fprintf(stderr, "ftp_bench: no %s\n", needed.c_str());
            return 2;
        }
    }

    std::string dirName = (fs::temp_directory_path() / "vantry-ftp-bench-XXXXXX").string();
    if (!::mkdtemp(dirName.data()))
        return 2;
    const fs::path dir = dirName;
    const fs::path home = dir / "box";
    fs::create_directories(home / "tmp");
    WritePattern(home / "tmp" / "Scr.raw", kFrameBytes);
    WritePattern(home / "tmp" / "big.raw", kBigBytes);

    Child server = Spawn({"/usr/bin/python3", script.string(), "--host", host, "--user", kUser,
                          "--password", kPassword, "--home", home.string(), "--deadline", "900"},
                         false);
    const auto start = Clock::now();
    while (server.pid > 0 && !Accepts(host) && Seconds(start) < 15)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (server.pid < 0 || !Accepts(host)) {
        std::fprintf(stderr, "ftp_bench: no FTP server on %s\n", host.c_str());
        return 2;
    }

    struct Size {
        const char *name;
        std::string remote;
        std::size_t bytes;
        int runs;
    };
    const Size sizes[] = {{"frame 1,658,880 B", "/tmp/Scr.raw", kFrameBytes, 21},
                          {"64 MiB", "/tmp/big.raw", kBigBytes, 9}};
    constexpr int kWarmUps = 2;

    std::printf("FTP download from pyftpdlib on %s; each figure the median of the timed runs,\n"
                "ours and curl's taking turns after %d warm-up runs of each\n\n",
                host.c_str(), kWarmUps);
    std::printf("%-18s %4s | %-26s | %-26s | %-17s | %s\n", "", "", "whole process, s",
                "in process, s", "peak RSS, KiB", "files");
    std::printf("%-18s %4s | %8s %8s %8s | %8s %8s %8s | %8s %8s | %s\n", "file", "runs", "ours",
                "curl", "ratio", "ours", "curl", "ratio", "ours", "curl", "vs source");
    int failures = 0;
    for (const Size &s : sizes) {
        const fs::path source = home / "tmp" / fs::path(s.remote).filename();
        const fs::path oursFile = dir / "ours.raw", curlFile = dir / "curl.raw";
        const std::vector<std::string> oursArgs = {getter.string(),   host,  s.remote,
                                                   oursFile.string(), kUser, kPassword};
        const std::vector<std::string> curlArgs = {"/usr/bin/curl",
                                                   "-s",
                                                   "-o",
                                                   curlFile.string(),
                                                   "-w",
                                                   "%{time_total}",
                                                   "ftp://" + std::string(kUser) + ":" + kPassword +
                                                       "@" + host + s.remote};
        Series ours, curl;
        for (int i = 0; i < kWarmUps + s.runs; ++i) {
            // Turn about who goes first, so neither always follows the other.
            const bool oursFirst = i % 2 == 0;
            const Run a =
                RunOnce(oursFirst ? oursArgs : curlArgs, oursFirst ? oursFile : curlFile, source);
            const Run b =
                RunOnce(oursFirst ? curlArgs : oursArgs, oursFirst ? curlFile : oursFile, source);
            if (i < kWarmUps) {
                ours.ok = ours.ok && (oursFirst ? a : b).ok;
                curl.ok = curl.ok && (oursFirst ? b : a).ok;
                continue;
            }
            ours.add(oursFirst ? a : b);
            curl.add(oursFirst ? b : a);
        }
        if (!ours.ok || !curl.ok) {
            std::printf("%-18s failed (ours %s, curl %s)\n", s.name, ours.ok ? "ok" : "FAILED",
                        curl.ok ? "ok" : "FAILED");
            ++failures;
            continue;
        }
        const double ow = Median(ours.whole), cw = Median(curl.whole);
        const double oo = Median(ours.own), co = Median(curl.own);
        std::printf("%-18s %4d | %8.4f %8.4f %8.2f | %8.4f %8.4f %8.2f | %8ld %8ld | %s\n", s.name,
                    s.runs, ow, cw, ow / cw, oo, co, oo / co, ours.rssKiB, curl.rssKiB,
                    "both identical");
    }
    long floorKiB = 0;
    Wait(Spawn({"/bin/true"}, false).pid, floorKiB);
    std::printf("\nratio: ours / curl's. In process: our net::FtpGetFile call, login to the\n"
                "server's reply to QUIT; curl's time_total, which ends with the transfer.\n"
                "Peak RSS: the largest among the timed runs' processes; a child running\n"
                "/bin/true reports %ld KiB.\n",
                floorKiB);

    ::kill(server.pid, SIGTERM);
    long ignored = 0;
    Wait(server.pid, ignored);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return failures ? 1 : 0;
}
