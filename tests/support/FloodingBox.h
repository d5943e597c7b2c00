#pragma once
// A box on 127.0.0.N:23 that floods its first connection with option
// requests, IAC DO TTYPE (255 253 24) over and over, and reads nothing until
// the test lets it: a client that queues a reply to each without end grows by
// the size of the flood. Later connections are accepted and held open, their
// bytes read and dropped, so a new capture has a box to reach.
//
// Bounded: the flood has a size, the box an overall deadline, and the thread
// stops by itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace testsupport {

class FloodingBox {
public:
    struct Options {
        std::size_t floodBytes = std::size_t{48} << 20; // whole requests
        int stallMs = 1000; // no byte of the flood taken for this long: stalled
        int deadlineMs = 45000;
    };

    // Binds and listens at once; throws when it cannot.
    explicit FloodingBox(const std::string &address);
    FloodingBox(const std::string &address, Options options);
    ~FloodingBox();
    FloodingBox(const FloodingBox &) = delete;
    FloodingBox &operator=(const FloodingBox &) = delete;

    // From now on the box reads the first connection, and sends no further
    // request once the one it is in the middle of has gone out.
    void StartReading();

    // The client took nothing of the flood for stallMs while more was left.
    bool Stalled() const { return stalled_; }
    // Every byte of the flood went out.
    bool FloodSent() const { return sent_ >= options_.floodBytes; }
    // After StartReading: no request is left half sent.
    bool SendingDone() const { return reading_ && sent_ % 3 == 0; }
    std::size_t BytesSent() const { return sent_; }
    std::size_t Requests() const { return sent_ / 3; }
    // Bytes read from the first connection, and how many of them were not
    // where IAC WONT TTYPE (255 252 24) over and over puts them.
    std::size_t BytesReceived() const { return received_; }
    std::size_t Strays() const { return strays_; }
    // The first connection's client closed it (a send failed or a read ended).
    bool FirstClosed() const { return firstClosed_; }
    std::size_t Accepted() const { return accepted_; }

private:
    using Clock = std::chrono::steady_clock;

    void run();

    Options options_;
    int listenFd_ = -1;
    Clock::time_point deadline_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> reading_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> firstClosed_{false};
    std::atomic<std::size_t> sent_{0};
    std::atomic<std::size_t> received_{0};
    std::atomic<std::size_t> strays_{0};
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

} // namespace testsupport
