#pragma once
// A scripted telnet box on 127.0.0.N:23, on a thread of its own. It accepts
// connections one after the other and plays each its own script (send bytes,
// wait for what the client sends, pause, close), recording every byte the
// client sends and when it closed. A refused connection needs no box: no box
// on an address is a box that refuses.
//
// Bounded: every wait has a time-out, the whole box an overall deadline, and
// the thread stops by itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class TelnetBox {
public:
    using Clock = std::chrono::steady_clock;

    // What one connection's client did.
    struct Connection {
        struct Arrival {
            // When the bytes reached the box's socket, as the kernel stamped
            // them, not when the box's thread got round to reading them.
            Clock::time_point at;
            std::string bytes;
        };
        Clock::time_point acceptedAt;
        std::string received;          // every byte the client sent, in order
        std::vector<Arrival> arrivals; // the same bytes, read by read
        bool closedByClient = false;   // an orderly close or a reset
        Clock::time_point closedAt;
        bool scriptDone = false;         // every step played
        bool ended = false;              // the box is done with this connection
        std::vector<std::string> faults; // steps that could not be played

        // When the client's bytes first held `text`.
        std::optional<Clock::time_point> ArrivalOf(std::string_view text) const;
    };

    // The steps played on one connection, in order.
    class Script {
    public:
        Script &Send(std::string bytes);
        // Until the client's bytes after the previous wait hold `text`; the
        // next wait looks past it.
        Script &WaitFor(std::string text, int timeoutMs = 15000);
        // Until `count` more bytes have come.
        Script &WaitBytes(std::size_t count, int timeoutMs = 15000);
        // Reads nothing meanwhile, so a client's output piles up.
        Script &Pause(int ms);
        // Until the test calls Proceed(), reading meanwhile: keeps two sends
        // apart for as long as the test needs.
        Script &Hold(int timeoutMs = 20000);
        Script &Close();
        // An abortive close: the client's next read or send fails.
        Script &Reset();

    private:
        friend class TelnetBox;
        enum class Kind { Send, WaitFor, WaitBytes, Pause, Hold, Close, Reset };
        struct Step {
            Kind kind;
            std::string bytes;
            std::size_t count = 0;
            int ms = 0;
        };
        std::vector<Step> steps_;
    };

    struct Options {
        int deadlineMs = 45000;
        int receiveBuffer = 0; // SO_RCVBUF of the accepted sockets, when set
    };

    // Binds and listens at once (throws when it cannot); the first connection
    // plays scripts[0], the next scripts[1], and so on; any further one only
    // records. After its script a connection is read until the client closes.
    TelnetBox(const std::string &address, std::vector<Script> scripts);
    TelnetBox(const std::string &address, std::vector<Script> scripts, Options options);
    ~TelnetBox();
    TelnetBox(const TelnetBox &) = delete;
    TelnetBox &operator=(const TelnetBox &) = delete;

    std::vector<Connection> connections() const;
    // Connection `index`, or an empty record while it has not come.
    Connection connection(std::size_t index) const;
    // Whether connection `index` has played its whole script: cheap to ask
    // in a tight loop, where a copy of a connection that took megabytes would
    // hold the box up.
    bool scriptDone(std::size_t index) const;
    std::size_t accepted() const;
    // Lets the next Hold step, of whichever connection, go on.
    void Proceed();

private:
    void run();
    void serve(int fd, std::size_t index, const Script &script);
    // Reads what is there within `ms`; false once the client has closed.
    bool readSome(int fd, std::size_t index, int ms);
    template <class F> void update(std::size_t index, F &&change);

    std::vector<Script> scripts_;
    Options options_;
    int listenFd_ = -1;
    Clock::time_point deadline_;
    std::atomic<bool> stop_{false};
    std::atomic<int> proceeds_{0};
    int held_ = 0; // Hold steps passed, on the box's thread
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    std::thread thread_;
};

} // namespace testsupport
