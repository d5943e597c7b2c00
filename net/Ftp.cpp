#include "net/Ftp.h"

#include "net/FtpReply.h"
#include "sys/Descriptor.h"
#include "sys/Errors.h"
#include "sys/Files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace net {

namespace {

using sys::Descriptor;

// The file's chunks pass through this one buffer: memory stays the same
// whatever the file's size.
constexpr std::size_t kDataChunk = 256 * 1024;
constexpr std::size_t kReplyChunk = 16 * 1024;

struct AddrInfoList {
    addrinfo *head = nullptr;
    ~AddrInfoList()
    {
        if (head)
            ::freeaddrinfo(head);
    }
};

// The moment a wait gives up. It is fixed when the wait begins, so bytes that
// trickle in, or "120 Wait" replies that come one after another, cannot
// stretch it.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

bool Retryable(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

// Every wait of the download passes through here: true once fd is ready for
// events (or has failed, which the next call reports), false once the
// deadline has passed.
bool WaitFor(int fd, short events, Deadline deadline)
{
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// What has arrived, up to size bytes: 0 when the peer closed, -1 when the
// connection broke or nothing came before the deadline.
ssize_t ReceiveBy(int fd, char *buffer, std::size_t size, Deadline deadline)
{
    for (;;) {
        if (!WaitFor(fd, POLLIN, deadline))
            return -1;
        const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || !Retryable(errno))
            return n;
    }
}

bool SendBy(int fd, std::string_view bytes, Deadline deadline)
{
    while (!bytes.empty()) {
        if (!WaitFor(fd, POLLOUT, deadline))
            return false;
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            bytes.remove_prefix(static_cast<std::size_t>(n));
        else if (n == 0 || !Retryable(errno))
            return false;
    }
    return true;
}

// One control connection: commands out, replies in.
class Control {
public:
    explicit Control(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    // The connect itself is the operating system's, with its own time-out.
    bool open(const std::string &host, const std::string &port)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        AddrInfoList found;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found.head) != 0)
            return false;
        for (const addrinfo *ai = found.head; ai; ai = ai->ai_next) {
            Descriptor fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
            if (!fd || ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0)
                continue;
            std::memcpy(&peer_, ai->ai_addr, ai->ai_addrlen);
            peerLength_ = ai->ai_addrlen;
            fd_ = std::move(fd);
            return true;
        }
        return false;
    }

    void close() { fd_.reset(); }

    // A wait that begins now.
    Deadline deadline() const { return Clock::now() + timeout_; }

    // One reply, in a wait of its own.
    FtpReply nextReply() { return readReply(deadline()); }

    // The greeting. "120 Ready in a moment" replies before it are skipped, all
    // within the greeting's one wait.
    FtpReply greeting()
    {
        const Deadline end = deadline();
        FtpReply reply = readReply(end);
        while (reply.code / 100 == 1)
            reply = readReply(end);
        return reply;
    }

    // The command line goes out and its reply comes back within one wait. A
    // line end inside it would make a second command of what follows ("PASS
    // x\r\nDELE ..."): such a line is refused here, as a server would refuse it.
    FtpReply command(const std::string &line)
    {
        if (line.find_first_of("\r\n") != std::string::npos)
            return FtpReply{};
        const Deadline end = deadline();
        if (!SendBy(fd_.get(), line + "\r\n", end))
            return FtpReply{};
        return readReply(end);
    }

    // USER, then PASS and ACCT as far as the server asks for them.
    bool login(const std::string &user, const std::string &password)
    {
        FtpReply reply = greeting();
        if (reply.code / 100 != 2)
            return false;
        reply = command("USER " + user);
        if (reply.code / 100 == 3)
            reply = command("PASS " + password);
        if (reply.code / 100 == 3)
            reply = command("ACCT ");
        return reply.code / 100 == 2;
    }

    // "EPSV" first; "PASV" only over IPv4. Either way the data connection goes
    // to the control connection's own peer: a PASV reply's address is not
    // trusted, since a hostile server could aim it anywhere.
    Descriptor openDataConnection()
    {
        const bool v6 = peer_.ss_family == AF_INET6;
        int port = 0;
        const FtpReply epsv = command(v6 ? "EPSV 2" : "EPSV 1");
        if (epsv.code / 100 == 2) {
            const std::optional<int> p = ParseEpsvPort(epsv.text);
            if (!p)
                return {};
            port = *p;
        } else {
            if (v6)
                return {};
            const FtpReply pasv = command("PASV");
            if (pasv.code / 100 != 2)
                return {};
            const std::optional<PasvAddress> a = ParsePasv(pasv.text);
            if (!a)
                return {};
            port = a->port;
        }
        sockaddr_storage addr = peer_;
        if (v6)
            reinterpret_cast<sockaddr_in6 &>(addr).sin6_port = htons(static_cast<uint16_t>(port));
        else
            reinterpret_cast<sockaddr_in &>(addr).sin_port = htons(static_cast<uint16_t>(port));
        Descriptor data(::socket(peer_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!data ||
            ::connect(data.get(), reinterpret_cast<const sockaddr *>(&addr), peerLength_) != 0)
            return {};
        return data;
    }

    // The reply is awaited so the server sees an orderly end, then dropped.
    void quit()
    {
        command("QUIT");
        close();
    }

private:
    FtpReply readReply(Deadline end)
    {
        char chunk[kReplyChunk];
        for (;;) {
            if (std::optional<FtpReply> reply = reader_.next())
                return *reply;
            const ssize_t n = ReceiveBy(fd_.get(), chunk, sizeof chunk, end);
            if (n <= 0) // past the deadline, a closed or broken connection
                return FtpReply{};
            reader_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        }
    }

    std::chrono::milliseconds timeout_;
    Descriptor fd_;
    sockaddr_storage peer_{};
    socklen_t peerLength_ = 0;
    FtpReplyReader reader_;
};

// A FIFO whose reader has gone answers a write with SIGPIPE, which would end
// the program: the signal is held back while the file is written, and one
// that came meanwhile is taken away.
class PipeSignalHeld {
public:
    PipeSignalHeld()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalHeld()
    {
        sigset_t pending;
        if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            ::sigtimedwait(&pipe_, nullptr, &now);
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld &) = delete;
    PipeSignalHeld &operator=(const PipeSignalHeld &) = delete;

private:
    sigset_t pipe_{}, old_{};
    bool wasPending_ = false;
};

// Writes all the bytes to the local file, which was opened without blocking:
// a FIFO's reader that stops reading holds the window no longer than the
// deadline. On a regular file a short write means a full disk or a write
// error; the bytes after it would land in the wrong place, so it fails.
bool WriteBy(int fd, bool regular, const char *bytes, std::size_t size, Deadline deadline)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n > 0) {
            if (regular && static_cast<std::size_t>(n) < size)
                return false;
            bytes += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && Retryable(errno)) {
            if (errno != EINTR && !WaitFor(fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

enum class Received {
    Ended,     // the server closed the data connection, or it broke or fell silent
    Capped,    // the file holds as much as it may
    Unwritten, // a write failed
    Overran,   // the data phase's deadline passed
};

// Appends every chunk to the file as it comes, until the server closes the
// data connection, it stays silent for a whole time-out (each chunk that
// arrives starts that wait afresh), the file holds `cap` bytes, or the phase's
// deadline passes. The deadline and the first silence are counted from the
// same moment, so a server that sends nothing at all is a transfer cut short
// even where the two are equal; any later silence that would outlast the
// deadline ends there, as bytes still coming do: the phase never runs longer.
Received Receive(int data, int file, std::chrono::milliseconds silence,
                 std::chrono::milliseconds phase, std::int64_t cap)
{
    PipeSignalHeld held;
    struct stat st {};
    const bool regular = ::fstat(file, &st) == 0 && S_ISREG(st.st_mode);
    std::vector<char> chunk(kDataChunk);
    std::int64_t written = 0;
    const Deadline begun = Clock::now();
    const Deadline end = begun + phase;
    Deadline quiet = begun + silence;
    for (;;) {
        std::size_t room = chunk.size();
        if (cap >= 0) {
            if (written >= cap)
                return Received::Capped;
            room = static_cast<std::size_t>(std::min<std::int64_t>(cap - written, room));
        }
        const ssize_t n = ReceiveBy(data, chunk.data(), room, std::min(quiet, end));
        if (n <= 0)
            return n < 0 && end < quiet && Clock::now() >= end ? Received::Overran
                                                               : Received::Ended;
        const Deadline now = Clock::now();
        if (now >= end)
            return Received::Overran;
        quiet = now + silence;
        if (!WriteBy(file, regular, chunk.data(), static_cast<std::size_t>(n), end))
            return Clock::now() >= end ? Received::Overran : Received::Unwritten;
        written += n;
    }
}

} // namespace

FtpClient::FtpClient(int timeoutMs) : timeoutMs_(std::max(1, timeoutMs)) {}

FtpClient &FtpClient::SetDataDeadline(int ms)
{
    dataDeadlineMs_ = std::max(1, ms);
    return *this;
}

FtpClient &FtpClient::SetFileCap(std::int64_t bytes)
{
    fileCap_ = bytes;
    return *this;
}

std::string FtpClient::AnonymousPassword()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "anonymous@127.0.0.1";
    return std::string("anonymous@") + name;
}

bool FtpClient::GetFile(const std::string &host, const std::string &port,
                        const std::string &remoteFile, const std::string &localFile,
                        const std::string &user, const std::string &password,
                        LocalFile *localDone) const
{
    LocalFile ignored;
    LocalFile &done = localDone ? *localDone : ignored;
    done = LocalFile::Untouched;

    std::string loginUser = "anonymous";
    std::string loginPassword = AnonymousPassword();
    if (!user.empty()) {
        loginUser = user;
        loginPassword = password;
    }

    const std::chrono::milliseconds timeout(timeoutMs_);
    Control control(timeout);
    if (!control.open(host, port))
        return false;
    // A refused login just hangs up: no "QUIT", no local file.
    if (!control.login(loginUser, loginPassword))
        return false;
    control.command("TYPE I");
    Descriptor data = control.openDataConnection();
    if (!data)
        return false;

    // Without O_NONBLOCK the open of a FIFO that nothing reads would wait for
    // ever; so it fails (ENXIO) like any file that may not be written.
    Descriptor file(
        ::open(localFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!file) {
        data.reset();
        control.close();
        throw sys::EFCreateError(localFile);
    }
    done = LocalFile::Written;

    // What came before a failed write, or before the deadline, is no dump:
    // it goes, and the caller learns it is spoilt where it stays. As when the
    // file cannot be created, both connections are dropped without "QUIT":
    // a server that has already overrun gets no more waits.
    const auto fail = [&](const auto &why) {
        file.reset();
        data.reset();
        control.close();
        sys::DeleteFile(localFile);
        done = LocalFile::Spoilt;
        throw why;
    };
    const sys::EWriteError unwritten("Unable to write file \"" + localFile + "\"");

    control.command("TYPE I");
    if (control.command("RETR " + remoteFile).code / 100 != 1) {
        file.reset();
        data.reset();
        control.quit();
        return false;
    }
    const Received got =
        Receive(data.get(), file.get(), timeout, std::chrono::milliseconds(dataDeadlineMs_),
                fileCap_);
    if (got == Received::Unwritten)
        fail(unwritten);
    if (got == Received::Overran)
        fail(ETransferTimeout("The transfer of \"" + remoteFile + "\" did not end within " +
                              std::to_string(dataDeadlineMs_) + " ms"));
    // At the cap the rest is not wanted: closing the data connection tells
    // the server so, and its final reply is read as after any transfer.
    data.reset();
    const bool confirmed = control.nextReply().code / 100 == 2;
    // A lazy file system may report a write's failure only at the close.
    if (!file.close())
        fail(unwritten);
    control.quit();
    return confirmed && got == Received::Ended;
}

bool FtpGetFile(const std::string &host, const std::string &port, const std::string &remoteFile,
                const std::string &localFile, const std::string &user, const std::string &password)
{
    return FtpClient().GetFile(host, port, remoteFile, localFile, user, password);
}

} // namespace net
