/*
 * Runs a scripted FTP server on a loopback address, on its own thread. The constructor binds a
 * control listener and a data listener, then starts run(), which accepts one control connection
 * and lets serve() greet, read command lines, record each one under the mutex and answer from the
 * script, the defaults or a 502. RETR goes through retr(), which waits for a data connection and
 * sends the payload there. Every loop checks timeLeft(), so the deadline or the destructor's stop_
 * ends the thread within about one poll slice.
 */
#include "support/FakeFtpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Each poll waits at most this long, so stop_ and the deadline are rechecked at least this often.
constexpr int kSliceMs = 20;
// The endless greeting sends at most 64 MiB, then only reads.
constexpr std::size_t kEndlessCap = 64u << 20;
// The data connection gets at most 256 MiB in all, counted over the whole server, not per
// transfer.
constexpr std::size_t kEndlessDataCap = 256u << 20;
constexpr std::size_t kMaxCommandLine = 64 * 1024;
// After this many units, stream() keeps its schedule but sends nothing more.
constexpr std::size_t kStreamCap = 100000; // units of a flood or a trickle

struct Stream {
    const char *marker;
    const char *unit;
    int periodMs;
};
// A reply ending in one of these markers is sent without the marker, then followed by the unit
// every periodMs until the client hangs up.
const Stream kStreams[] = {{"{flood}", "120 Wait.\r\n", 5}, {"{trickle}", "x", 50}};

const std::map<std::string, std::string> &Defaults()
{
    // Replies used when the script has none for a verb. The {port} and {pasv} placeholders are
    // filled in by expand().
    static const std::map<std::string, std::string> table = {
        {"USER", "331 Password required.\r\n"},
        {"PASS", "230 Logged in.\r\n"},
        {"ACCT", "230 Account accepted.\r\n"},
        {"TYPE", "200 Type set to I.\r\n"},
        {"EPSV", "229 Entering Extended Passive Mode (|||{port}|)\r\n"},
        {"PASV", "227 Entering Passive Mode ({pasv}).\r\n"},
        {"RETR", "150 Opening BINARY mode data connection.\r\n"},
        {"QUIT", "221 Goodbye.\r\n"},
    };
    return table;
}

void SetSendTimeout(int fd, int ms)
{
    // Splits milliseconds into seconds and microseconds: 1500 gives {1, 500000}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void CloseFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void ReplaceAll(std::string &s, const std::string &what, const std::string &with)
{
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not matched again.
    for (std::size_t at = s.find(what); at != std::string::npos;
         at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// Moves the first whole command line out of buffer, without its line end.
bool TakeLine(std::string &buffer, std::string &line)
{
    // For example, a buffer of "USER a\r\nPASS" yields the line "USER a" and keeps "PASS" for the
    // next call.
    const std::size_t end = buffer.find('\n');
    if (end == std::string::npos)
        return false;
    line = buffer.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    buffer.erase(0, end + 1);
    return true;
}

} // namespace

FakeFtpServer::FakeFtpServer(const std::string &address, FakeFtpScript script, int port,
                             int limitMs)
    : script_(std::move(script)), address_(address)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // AI_NUMERICHOST means a host name is rejected here instead of being looked up.
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0)
        throw std::runtime_error("FakeFtpServer: not an address: " + address);
    sockaddr_storage sa{};
    std::memcpy(&sa, found->ai_addr, found->ai_addrlen);
    const socklen_t length = found->ai_addrlen;
    family_ = found->ai_family;
    ::freeaddrinfo(found);

    // IPv4 accepts the whole 127/8 range by testing the top byte. IPv6 accepts only ::1.
    const bool loopback =
        family_ == AF_INET
            ? (ntohl(reinterpret_cast<sockaddr_in &>(sa).sin_addr.s_addr) >> 24) == 127
            : IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6 &>(sa).sin6_addr);
    if (!loopback)
        throw std::runtime_error("FakeFtpServer: not a loopback address: " + address);

    auto listenOn = [&](int wantedPort, int &boundPort) {
        // Non-blocking: accepts happen only after poll said so, or as a last look.
        const int fd = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family_ == AF_INET6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            // The same sockaddr is reused for both listeners, so the port is rewritten before each
            // bind.
            reinterpret_cast<sockaddr_in6 &>(sa).sin6_port =
                htons(static_cast<uint16_t>(wantedPort));
        } else {
            reinterpret_cast<sockaddr_in &>(sa).sin_port = htons(static_cast<uint16_t>(wantedPort));
        }
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&sa), length) != 0 ||
            ::listen(fd, 4) != 0) {
            const std::string why = std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            throw std::runtime_error("FakeFtpServer: cannot listen on " + address + ":" +
                                     std::to_string(wantedPort) + ": " + why);
        }
        // With port 0 the kernel picks the port, and getsockname reads it back.
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
        boundPort = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                              : reinterpret_cast<sockaddr_in &>(bound).sin_port);
        return fd;
    };
    controlListener_ = listenOn(port, controlPort_);
    // A throwing constructor runs no destructor, so the control listener is closed here before the
    // exception continues.
    try {
        dataListener_ = listenOn(0, dataPort_);
    } catch (...) {
        CloseFd(controlListener_);
        throw;
    }
    // The deadline and the listeners are all set before the thread starts, so run() sees them
    // ready.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    thread_ = std::thread([this] { run(); });
}

FakeFtpServer::~FakeFtpServer()
{
    // Setting stop_ makes timeLeft() false. The thread leaves its loop within a slice, and the
    // join finishes before the descriptors it uses are closed.
    stop_ = true;
    join();
    CloseFd(dataFd_);
    CloseFd(dataListener_);
    CloseFd(controlListener_);
}

void FakeFtpServer::join()
{
    if (thread_.joinable())
        thread_.join();
}

std::vector<std::string> FakeFtpServer::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void FakeFtpServer::record(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(line);
}

bool FakeFtpServer::timeLeft() const
{
    return !stop_ && std::chrono::steady_clock::now() < deadline_;
}

void FakeFtpServer::run()
{
    int control = -1;
    // Only one control connection is ever served.
    while (control < 0 && timeLeft()) {
        pollfd p{controlListener_, POLLIN, 0};
        if (::poll(&p, 1, kSliceMs) > 0)
            control = ::accept4(controlListener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (control < 0)
        return;
    // A blocking send on the control socket returns EAGAIN after 100 ms, so sendAll gets to
    // recheck timeLeft().
    SetSendTimeout(control, 100);
    serve(control);
    ::close(control);
    // The listener is non-blocking, so this last look returns at once when nothing is pending.
    acceptData(); // a data connection made just before the client hung up still counts
    CloseFd(dataFd_);
}

void FakeFtpServer::serve(int control)
{
    if (script_.endlessGreeting) {
        endless(control);
        return;
    }
    std::string buffer, line;
    if (!answer(control, buffer, script_.greeting))
        return;
    // A greeting that fails to send, or a greeting ending in a stream marker, ends the session
    // before any command is read.
    while (readLine(control, buffer, line)) {
        record(line);
        // The verb is the text up to the first space, uppercased: "retr a.bin" looks up "RETR".
        std::string verb = line.substr(0, line.find(' '));
        std::transform(verb.begin(), verb.end(), verb.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        std::string reply = "502 Command not implemented.\r\n";
        if (auto it = script_.replies.find(verb); it != script_.replies.end())
            reply = it->second;
        else if (auto d = Defaults().find(verb); d != Defaults().end())
            reply = d->second;
        reply = expand(reply);
        // answer and retr return false on a send failure or after a stream, and either one ends
        // the session.
        if (!(verb == "RETR" ? retr(control, buffer, reply) : answer(control, buffer, reply)))
            return;
        if (verb == "QUIT")
            return;
    }
}

std::string FakeFtpServer::expand(std::string reply) const
{
    const std::string p1p2 =
        std::to_string(dataPort_ / 256) + "," + std::to_string(dataPort_ % 256);
    std::string host = address_;
    std::replace(host.begin(), host.end(), '.', ',');
    ReplaceAll(reply, "{port}", std::to_string(dataPort_));
    ReplaceAll(reply, "{p1p2}", p1p2);
    ReplaceAll(reply, "{pasv}", host + "," + p1p2);
    return reply;
}

bool FakeFtpServer::sendAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    // EAGAIN and EINTR are retried. The result is false when an error occurs or the deadline
    // leaves the bytes partly sent.
    while (done < bytes.size() && timeLeft()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
    }
    return done == bytes.size();
}

bool FakeFtpServer::readLine(int control, std::string &buffer, std::string &line)
{
    while (timeLeft()) {
        // Lines already buffered are handed out before any poll, so commands sent together are
        // answered one by one.
        if (TakeLine(buffer, line))
            return true;
        // A partial line longer than 64 KiB ends the session.
        if (buffer.size() > kMaxCommandLine)
            return false;
        // The data listener is watched too, so a data connection opened before RETR is accepted
        // while commands are awaited.
        pollfd p[2] = {{control, POLLIN, 0}, {dataListener_, POLLIN, 0}};
        if (::poll(p, 2, kSliceMs) <= 0)
            continue;
        if (p[1].revents & POLLIN)
            acceptData();
        // On hang-up or error, recv returns zero or less and the read ends.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[4096];
            const ssize_t n = ::recv(control, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return false;
}

void FakeFtpServer::acceptData()
{
    // A newer data connection replaces and closes the one before it, and each one accepted is
    // counted.
    const int fd = ::accept4(dataListener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    CloseFd(dataFd_);
    dataFd_ = fd;
    ++dataConnections_;
}

bool FakeFtpServer::answer(int control, std::string &buffer, const std::string &reply)
{
    // For example, "150 Go.\r\n{trickle}" sends "150 Go.\r\n" and then one "x" every 50 ms. A
    // marker reply always returns false, because the stream runs until the client is gone.
    for (const Stream &s : kStreams) {
        const std::string marker = s.marker;
        if (reply.size() >= marker.size() &&
            reply.compare(reply.size() - marker.size(), marker.size(), marker) == 0) {
            if (sendAll(control, reply.substr(0, reply.size() - marker.size())))
                stream(control, buffer, s.unit, s.periodMs);
            return false;
        }
    }
    return sendAll(control, reply);
}

// Records the command lines that have come and not been read.
void FakeFtpServer::recordPending(int control, std::string &buffer)
{
    // MSG_DONTWAIT drains only what has already arrived. A last line without its newline stays in
    // the buffer unrecorded.
    char chunk[4096];
    for (ssize_t n; (n = ::recv(control, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
        buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::string line; TakeLine(buffer, line);)
        record(line);
}

// Sends unit every periodMs, and records the command lines that come in
// meanwhile, until the client hangs up.
void FakeFtpServer::stream(int control, std::string &buffer, const std::string &unit, int periodMs)
{
    using Clock = std::chrono::steady_clock;
    // next moves by whole periods from the start, so a loop that falls behind sends back-to-back
    // until it catches up.
    Clock::time_point next = Clock::now();
    std::size_t sent = 0;
    while (timeLeft()) {
        for (std::string line; TakeLine(buffer, line);)
            record(line);
        if (buffer.size() > kMaxCommandLine)
            return;
        // A send that returns EAGAIN still counts as sent and moves the schedule on.
        if (Clock::now() >= next) {
            // Past the cap it stays silent; a full client buffer just skips a unit.
            if (sent < kStreamCap &&
                ::send(control, unit.data(), unit.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // The client hung up, maybe with its last command still
                // unread here: a client that takes a flooded "120" as its
                // reply to "QUIT" closes at once.
                recordPending(control, buffer);
                return;
            }
            ++sent;
            next += std::chrono::milliseconds(periodMs);
        }
        pollfd p{control, POLLIN, 0};
        // A 5 ms flood polls for 5 ms, while a 50 ms trickle polls in 20 ms slices.
        if (::poll(&p, 1, std::min(periodMs, kSliceMs)) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(control, chunk, sizeof chunk, 0);
        // A zero from recv means the client closed, which ends the stream.
        if (n <= 0)
            return;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

bool FakeFtpServer::retr(int control, std::string &buffer, const std::string &reply)
{
    if (!answer(control, buffer, reply))
        return false;
    // Only a 1xx preliminary reply starts a transfer. Any other reply keeps the session going
    // without one.
    if (reply.empty() || reply[0] != '1')
        return true;
    // The wait for a data connection lasts until the deadline.
    while (dataFd_ < 0 && timeLeft()) {
        pollfd p{dataListener_, POLLIN, 0};
        if (::poll(&p, 1, kSliceMs) > 0)
            acceptData();
    }
    if (dataFd_ >= 0) {
        sendData();
        if (script_.resetData) {
            // Zero linger makes the close below send a reset instead of a normal close.
            const linger reset{1, 0};
            ::setsockopt(dataFd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else if (script_.dataSilence) {
            awaitDataClose(); // the client gives up
        }
        CloseFd(dataFd_);
    }
    // The final reply goes out after the data connection is closed, and it may itself end in a
    // stream marker.
    return answer(control, buffer, script_.finalReply);
}

// Silent on the data connection until the client closes its end, or time
// runs out.
void FakeFtpServer::awaitDataClose()
{
    while (timeLeft()) {
        pollfd p{dataFd_, POLLIN, 0};
        if (::poll(&p, 1, kSliceMs) <= 0)
            continue;
        char sink[4096];
        // Anything the client sends on the data connection is read and thrown away. A close or an
        // error ends the wait.
        if (::recv(dataFd_, sink, sizeof sink, 0) <= 0)
            return;
    }
}

// The payload, or what sendBytes leaves of it: at once, a byte at a time, or
// again and again, until the client closes its end.
void FakeFtpServer::sendData()
{
    using Clock = std::chrono::steady_clock;
    // substr clamps sendBytes to the payload's length.
    const std::string part = script_.payload.substr(0, script_.sendBytes);
    const bool trickle = script_.dataTrickleMs > 0;
    Clock::time_point next = Clock::now();
    std::size_t at = 0;
    while (!part.empty() && timeLeft()) {
        if (at == part.size()) {
            if (!script_.endlessData)
                return;
            at = 0;
        }
        // Past the cap, the connection stays open but silent until the client gives up.
        if (dataBytesSent_ >= kEndlessDataCap) {
            awaitDataClose(); // past the cap
            return;
        }
        if (trickle) {
            // The wait is rounded up, so a byte never goes out before its time. Waiting happens in
            // slices so that timeLeft() is rechecked.
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            if (wait > 0) {
                ::poll(nullptr, 0, static_cast<int>(std::min<long long>(wait, kSliceMs)));
                continue;
            }
            next += std::chrono::milliseconds(script_.dataTrickleMs);
        }
        // A trickle sends one byte per period. Otherwise the whole rest of the part is offered at
        // once.
        const std::size_t want = trickle ? 1 : part.size() - at;
        const ssize_t n = ::send(dataFd_, part.data() + at, want, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            dataBytesSent_ += static_cast<std::size_t>(n);
            continue;
        }
        // dataFd_ is non-blocking, so a full buffer gives EAGAIN. The code then waits up to a
        // slice for room before retrying.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
        pollfd p{dataFd_, POLLOUT, 0};
        ::poll(&p, 1, kSliceMs);
    }
}

void FakeFtpServer::endless(int control)
{
    // The greeting is "220 " followed by 'x' bytes and never ends in a line end.
    const std::string chunk(64 * 1024, 'x');
    if (!sendAll(control, "220 "))
        return;
    while (endlessBytesSent_ < kEndlessCap && timeLeft()) {
        const ssize_t n = ::send(control, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0)
            endlessBytesSent_ += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
    }
    // Past the cap it stays silent until the client hangs up.
    std::string ignored, line;
    // Lines are neither recorded nor answered. This read ends on hang-up, at the deadline or once
    // the line cap is passed.
    while (readLine(control, ignored, line)) {
    }
}

} // namespace testsupport
