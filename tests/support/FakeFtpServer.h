#pragma once
// A scripted FTP server on a thread, for the faults a real server won't
// produce: odd replies, refusals, a transfer cut short, silence, an endless
// reply line, a flood of "1xx" replies, a reply that trickles in and never
// ends, a "PASV" reply that names another address, a data connection that
// never ends or trickles. It serves one
// control connection on address:port (21 unless told otherwise), keeps a data
// listener on the same address, records every command line it receives, and
// stops by itself when the client hangs up or its time limit runs out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct FakeFtpScript {
    // Sent on connect; may hold several replies ("120 ...\r\n220 ...\r\n"); empty: silence.
    std::string greeting = "220 Fake box ready.\r\n";
    // "220 xxx..." without end, until the client hangs up (or 64 MiB went out).
    bool endlessGreeting = false;
    // Replies by command verb ("USER", "EPSV", ...), raw bytes, empty for
    // silence; verbs not listed answer from the defaults (USER 331, PASS 230,
    // TYPE 200, EPSV 229, PASV 227, RETR 150, QUIT 221, others 502).
    // In a reply, "{port}" becomes the data listener's port, "{p1p2}" that
    // port as "p1,p2", "{pasv}" the listener's "h1,h2,h3,h4,p1,p2".
    // A reply (the greeting and the final one too) that ends in "{flood}"
    // goes on with "120 Wait.\r\n" every few milliseconds, one that ends in
    // "{trickle}" with one byte of a line that never ends every 50 ms, both
    // until the client hangs up; commands that come meanwhile are recorded.
    // A "RETR" answered so touches no data connection.
    std::map<std::string, std::string> replies;
    // What a "RETR" answered with 1xx sends on the data connection.
    std::string payload;
    std::size_t sendBytes = std::string::npos; // only this much of it
    bool resetData = false;                    // end the data connection with a reset
    bool dataSilence = false; // then keep it open, silent, until the client closes it
    // The payload again and again, until the client closes the data
    // connection (or 256 MiB went out, after which it stays silent).
    bool endlessData = false;
    int dataTrickleMs = 0;                                 // > 0: one byte of it every that many ms
    std::string finalReply = "226 Transfer complete.\r\n"; // empty: silence
};

class FakeFtpServer {
public:
    // Binds at once (throws std::runtime_error when it can't), then serves on
    // its own thread. Only loopback addresses are accepted.
    FakeFtpServer(const std::string &address, FakeFtpScript script, int port = 21,
                  int limitMs = 20000);
    ~FakeFtpServer();
    FakeFtpServer(const FakeFtpServer &) = delete;
    FakeFtpServer &operator=(const FakeFtpServer &) = delete;

    int port() const { return controlPort_; }
    int dataPort() const { return dataPort_; }

    // Waits until the session is over (the client hung up or time ran out).
    void join();

    std::vector<std::string> commands() const;
    int dataConnections() const { return dataConnections_; }
    std::size_t endlessBytesSent() const { return endlessBytesSent_; }
    std::size_t dataBytesSent() const { return dataBytesSent_; }

private:
    void run();
    void serve(int control);
    bool sendAll(int fd, const std::string &bytes);
    bool readLine(int control, std::string &buffer, std::string &line);
    void acceptData();
    bool answer(int control, std::string &buffer, const std::string &reply);
    void recordPending(int control, std::string &buffer);
    void stream(int control, std::string &buffer, const std::string &unit, int periodMs);
    void record(const std::string &line);
    bool retr(int control, std::string &buffer, const std::string &reply);
    void endless(int control);
    void sendData();
    void awaitDataClose();
    std::string expand(std::string reply) const;
    bool timeLeft() const;

    FakeFtpScript script_;
    std::string address_;
    int family_ = 0;
    int controlListener_ = -1;
    int dataListener_ = -1;
    int dataFd_ = -1;
    int controlPort_ = 0;
    int dataPort_ = 0;
    std::chrono::steady_clock::time_point deadline_;

    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::atomic<int> dataConnections_{0};
    std::atomic<std::size_t> endlessBytesSent_{0};
    std::atomic<std::size_t> dataBytesSent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace testsupport
