/*
 * Starts the Python FTP server script as a child process, waits until it accepts connections, and
 * ends it with SIGTERM. The command log is a temporary file named here and written by the script.
 * commands() reads it again on each call, and stop() removes it once the child has been reaped.
 */
#include "support/FtpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace testsupport {

namespace {

// Debian's pyftpdlib imports under the system interpreter only.
constexpr const char *kPython = "/usr/bin/python3";
constexpr int kStartupMs = 30000;

// Each call is one blocking connect. An address that inet_pton rejects gives false, just as a
// refused connection does.
bool Accepts(const std::string &address, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

} // namespace

FtpServer::FtpServer(const std::string &address, FtpServerOptions o)
{
    if (address.rfind("127.", 0) != 0)
        throw std::runtime_error("FtpServer: not a loopback address: " + address);

    char logName[] = "/tmp/vantry-ftp-commands-XXXXXX";
    // mkstemp creates a unique empty file; only its name is kept, for the server to write to.
    const int logFd = ::mkstemp(logName);
    if (logFd < 0)
        throw std::runtime_error("FtpServer: no command log");
    ::close(logFd);
    commandLog_ = logName;

    std::vector<std::string> args = {
        kPython,         std::string(TEST_SOURCE_DIR) + "/support/ftp_server.py",
        "--host",        address,
        "--port",        std::to_string(o.port),
        "--user",        o.user,
        "--password",    o.password,
        "--home",        o.home,
        "--refuse-epsv", std::to_string(o.refuseEpsv),
        "--command-log", commandLog_,
        "--deadline",    std::to_string(o.deadlineSeconds)};
    if (!o.anonymousHome.empty()) {
        args.push_back("--anonymous-home");
        args.push_back(o.anonymousHome);
    }
    // argv points into the strings of args, so args must outlive the spawn call.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kPython, nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        ::unlink(commandLog_.c_str());
        throw std::runtime_error("FtpServer: cannot start " + std::string(kPython));
    }

    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartupMs);
    // Retries every 20 ms for up to 30 s; a child that has already exited ends the wait at once.
    while (!Accepts(address, o.port)) {
        int status = 0;
        const bool exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (exited || std::chrono::steady_clock::now() > until) {
            // A child that has already been reaped must be neither signalled nor waited for by
            // stop().
            if (exited)
                pid_ = -1;
            // A throwing constructor skips the destructor, so stop() runs here to remove the log.
            stop();
            throw std::runtime_error("FtpServer: no server on " + address);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

FtpServer::~FtpServer()
{
    stop();
}

void FtpServer::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Waits again when a signal cuts the wait short, so the child is reaped before its pid is
        // forgotten.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (!commandLog_.empty()) {
        ::unlink(commandLog_.c_str());
        commandLog_.clear();
    }
}

std::vector<std::string> FtpServer::commands() const
{
    std::vector<std::string> out;
    std::ifstream in(commandLog_);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace testsupport
