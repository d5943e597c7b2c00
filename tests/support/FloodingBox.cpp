/*
 * Runs the flooding box's poll loop on its own thread. The loop accepts connections, feeds the
 * first one repeated three-byte requests and, after StartReading, reads its answers and counts
 * bytes that break the expected pattern. The atomics are all it shares with the test thread, which
 * reads the counters while the loop runs. The loop ends on stop_ or at the deadline and closes
 * every socket it accepted; the destructor closes the listener only after the join.
 */
#include "support/FloodingBox.h"

#include "support/LoopbackHost.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace {

constexpr int kPollMs = 20;
// 21845 three-byte requests make one chunk of 65,535 bytes, so a single send can carry up to that
// much of the flood.
constexpr std::size_t kRequestsPerChunk = 21845; // 65,535 bytes

bool wouldBlock(int error)
{
    // EINTR counts as would-block, so an interrupted call is simply tried again in the next round.
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

FloodingBox::FloodingBox(const std::string &address) : FloodingBox(address, Options{}) {}

FloodingBox::FloodingBox(const std::string &address, Options options) : options_(options)
{
    // Rounded down to whole requests: 10 bytes become 9, so the flood never stops in the middle of
    // a request.
    options_.floodBytes -= options_.floodBytes % 3;
    const sockaddr_in at = LoopbackEndpoint(address, 23, "flooding box");
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error(std::string("flooding box: socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0 ||
        ::listen(listenFd_, 8) != 0) {
        const std::string why = std::strerror(errno);
        ::close(listenFd_);
        throw std::runtime_error("flooding box: bind " + address + ":23: " + why);
    }
    deadline_ = Clock::now() + std::chrono::milliseconds(options_.deadlineMs);
    thread_ = std::thread([this] { run(); });
}

FloodingBox::~FloodingBox()
{
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
}

void FloodingBox::StartReading()
{
    reading_ = true;
}

void FloodingBox::run()
{
    std::string requests;
    for (std::size_t i = 0; i < kRequestsPerChunk; ++i)
        requests += "\xff\xfd\x18";
    const std::string reply = "\xff\xfc\x18";
    char chunk[65536];

    int first = -1;
    std::vector<int> later;
    // Kept from one round to the next: a round must not allocate, or the
    // box's own memory would count against the client's under a sanitizer.
    std::vector<pollfd> watched;
    auto lastTaken = Clock::now();

    while (!stop_ && Clock::now() < deadline_) {
        // The flood's end: all of it, or, once the box reads, the request
        // it is in the middle of.
        const std::size_t sent = sent_;
        // Once reading, sent 100 is 1 byte into a request, so target is 100 + (3 - 1) % 3 = 102;
        // at sent 99 the target stays 99 and nothing more goes out.
        const std::size_t target = reading_ ? sent + (3 - sent % 3) % 3 : options_.floodBytes;
        watched.assign(1, {listenFd_, POLLIN, 0});
        if (first >= 0)
            watched.push_back(
                {first, short((sent < target ? POLLOUT : 0) | (reading_ ? POLLIN : 0)), 0});
        for (int fd : later)
            watched.push_back({fd, POLLIN, 0});
        ::poll(watched.data(), watched.size(), kPollMs);

        if (watched[0].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                ++accepted_;
                // After the first connection has closed, any new one is only drained, never
                // flooded.
                if (first < 0 && !firstClosed_) {
                    first = fd;
                    lastTaken = Clock::now();
                } else {
                    later.push_back(fd);
                }
            }
        }

        if (first >= 0) {
            bool closed = false;
            if (sent < target) {
                const std::size_t at = sent % 3; // the pattern repeats every 3 bytes
                // Starting at sent % 3 keeps the phase: at sent 65,536 the send begins at byte 1
                // of the chunk, and it stops at the chunk's end or the target, whichever comes
                // first.
                const std::size_t length = std::min(requests.size() - at, target - sent);
                const ssize_t n = ::send(first, requests.data() + at, length, MSG_NOSIGNAL);
                if (n > 0) {
                    sent_ += static_cast<std::size_t>(n);
                    lastTaken = Clock::now();
                } else if (n < 0 && !wouldBlock(errno)) {
                    closed = true;
                } else if (Clock::now() - lastTaken > std::chrono::milliseconds(options_.stallMs)) {
                    stalled_ = true;
                }
            }
            if (reading_ && !closed) {
                const ssize_t n = ::recv(first, chunk, sizeof chunk, 0);
                if (n > 0) {
                    std::size_t strays = 0;
                    const std::size_t from = received_;
                    for (ssize_t i = 0; i < n; ++i)
                        if (chunk[i] != reply[(from + static_cast<std::size_t>(i)) % 3])
                            ++strays;
                    strays_ += strays;
                    received_ += static_cast<std::size_t>(n);
                } else if (n == 0 || !wouldBlock(errno)) {
                    closed = true;
                }
            }
            if (closed) {
                ::close(first);
                first = -1;
                firstClosed_ = true;
            }
        }

        for (auto it = later.begin(); it != later.end();) {
            const ssize_t n = ::recv(*it, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && !wouldBlock(errno))) {
                ::close(*it);
                it = later.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (first >= 0)
        ::close(first);
    for (int fd : later)
        ::close(fd);
}

} // namespace testsupport
