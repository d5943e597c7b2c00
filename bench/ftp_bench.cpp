// The FTP download against a real server (pyftpdlib on a loopback address),
// timed beside curl fetching the same file from the same server, with the
// download's peak memory measured in a fresh child process per file size.
//
//   unshare -n bash -c 'ip link set lo up; build/bench/ftp_bench [127.0.0.N]'
//
// The server is the tests' own script (tests/support/ftp_server.py), found
// beside this source file; it exits by itself after its deadline.
#include "net/Ftp.h"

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
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFrameBytes = 720 * 576 * 4;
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

Child Spawn(const std::vector<std::string> &args, bool captureOutput, bool quiet)
{
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (captureOutput) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return {};
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    Child c;
    if (::posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (captureOutput) {
        ::close(pipeFds[1]);
        c.out = pipeFds[0];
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

// In the child: the downloads one after the other, one time a line.
int ChildMain(const std::string &host, const std::string &remote, const std::string &local,
              int runs, std::size_t size)
{
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const bool ok = net::FtpGetFile(host, "21", remote, local, kUser, kPassword);
        const double t = Seconds(start);
        std::error_code ec;
        if (!ok || fs::file_size(local, ec) != size)
            return 1;
        std::printf("%.6f\n", t);
    }
    return 0;
}

struct Figures {
    std::vector<double> times;
    long maxRssKiB = 0; // the largest of the runs' processes
    bool ok = true;
};

Figures Ours(const std::string &host, const std::string &remote, const fs::path &local, int runs,
             std::size_t size)
{
    Figures f;
    Child c = Spawn({"/proc/self/exe", "--child", host, remote, local.string(),
                     std::to_string(runs), std::to_string(size)},
                    true, false);
    if (c.pid < 0)
        return {{}, 0, false};
    const std::string out = ReadAll(c.out);
    f.ok = Wait(c.pid, f.maxRssKiB) == 0;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        f.times.push_back(std::stod(out.substr(at, end - at)));
    f.ok = f.ok && static_cast<int>(f.times.size()) == runs;
    return f;
}

// Timed from outside (process start included) and by curl itself.
Figures Curl(const std::string &host, const std::string &remote, const fs::path &local, int runs,
             std::size_t size, std::vector<double> &ownTimes)
{
    Figures f;
    const std::string url = "ftp://" + std::string(kUser) + ":" + kPassword + "@" + host + remote;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        Child c = Spawn({"/usr/bin/curl", "-s", "-o", local.string(), "-w", "%{time_total}", url},
                        true, false);
        const std::string own = c.pid < 0 ? std::string() : ReadAll(c.out);
        long rss = 0;
        const int status = c.pid < 0 ? 127 : Wait(c.pid, rss);
        f.times.push_back(Seconds(start));
        ownTimes.push_back(std::atof(own.c_str()));
        f.maxRssKiB = std::max(f.maxRssKiB, rss);
        std::error_code ec;
        if (status != 0 || fs::file_size(local, ec) != size)
            f.ok = false;
    }
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 7 && std::string(argv[1]) == "--child")
        return ChildMain(argv[2], argv[3], argv[4], std::atoi(argv[5]),
                         static_cast<std::size_t>(std::atoll(argv[6])));

    const std::string host = argc > 1 ? argv[1] : "127.0.0.9";
    if (host.rfind("127.0.0.", 0) != 0) {
        std::fprintf(stderr, "ftp_bench: only a 127.0.0.x address will do\n");
        return 2;
    }
    const fs::path script =
        fs::path(__FILE__).parent_path().parent_path() / "tests" / "support" / "ftp_server.py";
    if (!fs::exists(script)) {
        std::fprintf(stderr, "ftp_bench: no %s\n", script.c_str());
        return 2;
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
                         false, false);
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
    const Size sizes[] = {{"frame 1,658,880 B", "/tmp/Scr.raw", kFrameBytes, 20},
                          {"64 MiB", "/tmp/big.raw", kBigBytes, 6}};
    int failures = 0;
    std::printf("%-18s %5s %10s %10s %10s %10s %10s %7s %7s %13s %13s\n", "file", "runs",
                "ours min", "ours med", "curl min", "curl med", "curl own", "ratio", "ratio2",
                "our peak KiB", "curl peak KiB");
    for (const Size &s : sizes) {
        const Figures ours = Ours(host, s.remote, dir / "ours.raw", s.runs, s.bytes);
        std::vector<double> curlOwn;
        const Figures curl = Curl(host, s.remote, dir / "curl.raw", s.runs, s.bytes, curlOwn);
        if (!ours.ok || !curl.ok) {
            std::printf("%-18s failed (ours %s, curl %s)\n", s.name, ours.ok ? "ok" : "FAILED",
                        curl.ok ? "ok" : "FAILED");
            ++failures;
            continue;
        }
        const double oursMed = Median(ours.times), curlMed = Median(curl.times);
        const double curlOwnMed = Median(curlOwn);
        std::printf("%-18s %5d %10.4f %10.4f %10.4f %10.4f %10.4f %7.2f %7.2f %13ld %13ld\n",
                    s.name, s.runs, *std::min_element(ours.times.begin(), ours.times.end()),
                    oursMed, *std::min_element(curl.times.begin(), curl.times.end()), curlMed,
                    curlOwnMed, oursMed / curlMed, oursMed / curlOwnMed, ours.maxRssKiB,
                    curl.maxRssKiB);
    }
    std::printf("times in seconds; ratio: our median / curl's median from outside (its process\n"
                "start included); ratio2: our median / curl's own time_total median\n");

    ::kill(server.pid, SIGTERM);
    long ignored = 0;
    Wait(server.pid, ignored);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return failures ? 1 : 0;
}
