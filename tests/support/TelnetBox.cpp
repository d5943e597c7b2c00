/*
 * Runs a scripted loopback telnet peer on a background thread and records what each client sends.
 * The constructor binds, listens, fixes the overall deadline and starts run(), which accepts one
 * connection at a time, appends its Connection record and hands it to serve(). serve() plays that
 * connection's script step by step and calls readSome() whenever it waits, so a later client sits
 * in the listen backlog until the current one is finished. The box's thread writes every record
 * through update() under mutex_, and the test reads copies under the same lock. Proceed() from the
 * test meets the Hold step through the atomic proceeds_ and held_, which only the box's thread
 * touches.
 */
#include "support/TelnetBox.h"

#include "support/LoopbackHost.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Every blocking wait is cut into slices of this length, so stop_ and the deadline are checked at
// least every 20 ms.
constexpr int kPollMs = 20;
// One recvmsg takes at most 64 KiB; this is the size of the stack buffer in readSome.
constexpr std::size_t kReadSize = 65536;

std::runtime_error systemError(const std::string &what)
{
    return std::runtime_error("telnet box: " + what + ": " + std::strerror(errno));
}

// The kernel's stamp on the last bytes of a read, moved to the steady clock:
// a thread held up on a busy machine must not make the client look late.
TelnetBox::Clock::time_point StampOf(msghdr &message, TelnetBox::Clock::time_point readAt)
{
    // SCM_TIMESTAMPNS carries the kernel's CLOCK_REALTIME receive time. Its age against the wall
    // clock now is taken off readAt, so bytes stamped 30 ms before the read count as arriving 30
    // ms before readAt.
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec stamp{}, now{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        ::clock_gettime(CLOCK_REALTIME, &now);
        // tv_nsec may differ with either sign, and the sum still comes out right: 1 s plus
        // -999,000,000 ns is 1 ms.
        const auto age = std::chrono::seconds(now.tv_sec - stamp.tv_sec) +
                         std::chrono::nanoseconds(now.tv_nsec - stamp.tv_nsec);
        // A negative age or one of a minute or more points to a wall-clock step, so the stamp is
        // ignored and the read time is used.
        if (age >= age.zero() && age < std::chrono::minutes(1))
            return readAt - std::chrono::duration_cast<TelnetBox::Clock::duration>(age);
    }
    return readAt;
}

} // namespace

std::optional<TelnetBox::Clock::time_point>
TelnetBox::Connection::ArrivalOf(std::string_view text) const
{
    // Joins the reads in order and returns the time of the read after which `text` first appears.
    // A text split over two reads therefore gets the later read's time. With no reads the result
    // is nullopt.
    std::string sofar;
    for (const Arrival &a : arrivals) {
        sofar += a.bytes;
        if (sofar.find(text) != std::string::npos)
            return a.at;
    }
    return std::nullopt;
}

TelnetBox::Script &TelnetBox::Script::Send(std::string bytes)
{
    // Each builder appends one step and returns the script for chaining. bytes serve Send and
    // WaitFor, count serves WaitBytes, and ms is a time-out or the pause length.
    steps_.push_back({Kind::Send, std::move(bytes)});
    return *this;
}

TelnetBox::Script &TelnetBox::Script::WaitFor(std::string text, int timeoutMs)
{
    steps_.push_back({Kind::WaitFor, std::move(text), 0, timeoutMs});
    return *this;
}

TelnetBox::Script &TelnetBox::Script::WaitBytes(std::size_t count, int timeoutMs)
{
    steps_.push_back({Kind::WaitBytes, {}, count, timeoutMs});
    return *this;
}

TelnetBox::Script &TelnetBox::Script::Pause(int ms)
{
    steps_.push_back({Kind::Pause, {}, 0, ms});
    return *this;
}

TelnetBox::Script &TelnetBox::Script::Hold(int timeoutMs)
{
    steps_.push_back({Kind::Hold, {}, 0, timeoutMs});
    return *this;
}

TelnetBox::Script &TelnetBox::Script::Close()
{
    steps_.push_back({Kind::Close});
    return *this;
}

TelnetBox::Script &TelnetBox::Script::Reset()
{
    steps_.push_back({Kind::Reset});
    return *this;
}

TelnetBox::TelnetBox(const std::string &address, std::vector<Script> scripts)
    : TelnetBox(address, std::move(scripts), Options{})
{
}

TelnetBox::TelnetBox(const std::string &address, std::vector<Script> scripts, Options options)
    : scripts_(std::move(scripts)), options_(options)
{
    const sockaddr_in at = LoopbackEndpoint(address, 23, "telnet box");

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw systemError("socket");
    // Lets a new box bind the address while sockets of an earlier box are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen so that accepted sockets start with it.
    if (options_.receiveBuffer > 0)
        ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer,
                     sizeof options_.receiveBuffer);
    // The error is built before close() so that its text carries errno from bind or listen, not
    // from close.
    if (::bind(listenFd_, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0 ||
        ::listen(listenFd_, 8) != 0) {
        const auto error = systemError("bind " + address + ":23");
        ::close(listenFd_);
        throw error;
    }
    // One deadline, counted from construction, bounds both accepting in run() and every step in
    // serve().
    deadline_ = Clock::now() + std::chrono::milliseconds(options_.deadlineMs);
    // The thread starts last, once the socket, options and deadline are all set.
    thread_ = std::thread([this] { run(); });
}

TelnetBox::~TelnetBox()
{
    // stop_ ends run() and any step of serve() within about one poll slice, so the join does not
    // wait for the deadline.
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
}

std::vector<TelnetBox::Connection> TelnetBox::connections() const
{
    std::lock_guard lock(mutex_);
    // The box's thread keeps appending, so the caller gets a copy taken under the lock.
    return connections_;
}

TelnetBox::Connection TelnetBox::connection(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    // An index not yet accepted gives a default record: empty, with every flag false.
    return index < connections_.size() ? connections_[index] : Connection{};
}

bool TelnetBox::scriptDone(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    return index < connections_.size() && connections_[index].scriptDone;
}

void TelnetBox::Proceed()
{
    // May be called before the Hold it releases is reached. The count is kept, and that Hold then
    // passes at once because proceeds_ already exceeds held_.
    ++proceeds_;
}

std::size_t TelnetBox::accepted() const
{
    std::lock_guard lock(mutex_);
    return connections_.size();
}

template <class F> void TelnetBox::update(std::size_t index, F &&change)
{
    std::lock_guard lock(mutex_);
    // Every write to connections_ goes through here under mutex_. No reference into the vector is
    // kept past the lock, because the accept path may reallocate it.
    change(connections_[index]);
}

void TelnetBox::run()
{
    // Once stopped or overdue, clients not yet accepted stay unaccepted in the backlog.
    while (!stop_ && Clock::now() < deadline_) {
        pollfd p{listenFd_, POLLIN, 0};
        // On a time-out or error of poll, the loop goes round and checks stop_ and the deadline
        // again.
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        // The socket is non-blocking so that send and recv, each used after a poll, never block
        // past the slice.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        // Asks the kernel to attach a receive time to every recvmsg, which StampOf reads.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            // The record's position is also the script's index. A connection past the last script
            // gets an empty Script, so it is only read until the client closes.
            index = connections_.size();
            connections_.emplace_back();
            connections_.back().acceptedAt = Clock::now();
        }
        // serve runs on this thread, so the next accept happens only after this connection is
        // closed.
        serve(fd, index, index < scripts_.size() ? scripts_[index] : Script{});
        // ended is set only after serve has closed the descriptor.
        update(index, [](Connection &c) { c.ended = true; });
    }
}

bool TelnetBox::readSome(int fd, std::size_t index, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // Nothing readable within `ms` still counts as open.
    if (::poll(&p, 1, ms) <= 0)
        return true;
    char chunk[kReadSize];
    // Room for exactly one control message holding a timespec, aligned as cmsghdr requires.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec io{chunk, sizeof chunk};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, 0);
    // Taken right after the read; StampOf falls back to it when no usable stamp came.
    const auto now = Clock::now();
    if (n > 0) {
        // Each arrival keeps only its own bytes: a slow reader's thousands of
        // small reads stay small.
        std::string buffer(chunk, static_cast<std::size_t>(n));
        const auto at = StampOf(message, now);
        update(index, [&](Connection &c) {
            c.received += buffer;
            c.arrivals.push_back({at, std::move(buffer)});
        });
        return true;
    }
    // A transient error leaves the client open. A return of 0 (an orderly close) or any other
    // error, such as a reset, marks the client closed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    update(index, [&](Connection &c) {
        c.closedByClient = true;
        c.closedAt = now;
    });
    return false;
}

void TelnetBox::serve(int fd, std::size_t index, const Script &script)
{
    bool faulted = false;
    // A fault records the step's failure; the step loop then stops after the current step.
    const auto fault = [&](const std::string &what) {
        faulted = true;
        update(index, [&](Connection &c) { c.faults.push_back(what); });
    };
    const auto overdue = [&] { return stop_ || Clock::now() >= deadline_; };
    // Offset in `received` where the next wait starts to search. For "root\r\ns3cret\r\n", the
    // first WaitFor("\r\n") matches at 4 and sets the cursor to 6, and the second matches at 12
    // and sets it to 14.
    std::size_t cursor = 0; // the waits look past what earlier waits matched
    bool clientOpen = true;

    for (const Script::Step &step : script.steps_) {
        if (overdue()) {
            fault("stopped before the script ended");
            break;
        }
        // The step's own time-out. Send, Close and Reset carry 0 and do not use it.
        const auto until = Clock::now() + std::chrono::milliseconds(step.ms);
        switch (step.kind) {
        case Script::Kind::Send: {
            std::size_t done = 0;
            // Partial sends advance `done`. If the client stops reading, the loop waits in slices
            // until the box is overdue.
            while (done < step.bytes.size() && !overdue()) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, kPollMs) <= 0)
                    continue;
                const ssize_t n =
                    ::send(fd, step.bytes.data() + done, step.bytes.size() - done, MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    continue;
                if (n < 0) {
                    fault("send: " + std::string(std::strerror(errno)));
                    clientOpen = false;
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            break;
        }
        case Script::Kind::WaitFor:
        case Script::Kind::WaitBytes: {
            for (;;) {
                std::size_t end = std::string::npos;
                {
                    // The match is checked before any read, so bytes already read during an
                    // earlier step count toward this wait.
                    std::lock_guard lock(mutex_);
                    const std::string &got = connections_[index].received;
                    if (step.kind == Script::Kind::WaitFor) {
                        const auto at = got.find(step.bytes, cursor);
                        if (at != std::string::npos)
                            end = at + step.bytes.size();
                    } else if (got.size() >= cursor + step.count) {
                        // For example, with the cursor at 6 and a count of 3, the wait ends once 9
                        // bytes are held, and the cursor moves to 9.
                        end = cursor + step.count;
                    }
                }
                if (end != std::string::npos) {
                    cursor = end;
                    break;
                }
                const std::string what = step.kind == Script::Kind::WaitFor
                                             ? "\"" + step.bytes + "\""
                                             : std::to_string(step.count) + " bytes";
                // Checked only after the match, so bytes that arrived before the close still
                // satisfy the wait.
                if (!clientOpen) {
                    fault("client closed while the box waited for " + what);
                    break;
                }
                if (Clock::now() >= until || overdue()) {
                    fault("timed out waiting for " + what);
                    break;
                }
                clientOpen = readSome(fd, index, kPollMs);
            }
            break;
        }
        case Script::Kind::Hold:
            // The box keeps reading while held, so the client's output does not pile up.
            while (proceeds_ <= held_ && clientOpen) {
                if (Clock::now() >= until || overdue()) {
                    fault("held until the time-out");
                    break;
                }
                clientOpen = readSome(fd, index, kPollMs);
            }
            // A waiting Proceed is used up by this Hold. With two Holds and one Proceed, the first
            // passes and the second waits for another. The count is shared by all connections.
            if (proceeds_ > held_)
                ++held_;
            else if (!faulted)
                fault("client closed while the box was held");
            break;
        case Script::Kind::Pause:
            // Reads nothing, sleeping in 5 ms slices until the pause or the deadline ends.
            while (Clock::now() < until && !overdue())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            break;
        case Script::Kind::Close:
        case Script::Kind::Reset:
            if (step.kind == Script::Kind::Reset) {
                // Lingering with a time of 0 makes close() send a reset and drop any unsent data.
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            ::close(fd);
            update(index, [&](Connection &c) { c.scriptDone = !faulted; });
            // After a Close or Reset the connection is not drained.
            return;
        }
        if (!clientOpen || faulted)
            break;
    }
    // Set before draining, so the test sees the script finished while the client is still
    // connected.
    update(index, [&](Connection &c) { c.scriptDone = !faulted; });
    // Keeps recording until the client closes or the box is overdue.
    while (clientOpen && !overdue())
        clientOpen = readSome(fd, index, kPollMs);
    ::close(fd);
}

} // namespace testsupport
