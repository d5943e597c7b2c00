#pragma once
// An event-driven telnet client on a non-blocking TCP socket watched by Qt's
// event loop. It answers the server's option negotiation itself and keeps the
// data it receives in a store that the receive handler empties with
// GetMessage(). The text of a socket error goes to the OnError handler, or,
// while none is connected, into that store.

#include "net/TelnetProtocol.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;
class QTimer;

namespace net {

class TelnetClient : public QObject {
    Q_OBJECT
public:
    explicit TelnetClient(QObject *parent = nullptr);
    ~TelnetClient() override; // closes an open connection, with no event

    std::string Host;
    std::uint16_t Port = 23;

    // While this many bytes or more wait to be written, nothing is read: a
    // box that floods requests and never reads our replies stalls itself
    // instead of growing the queue.
    static constexpr std::size_t kQueueBound = 64 * 1024;

    // Closes any earlier connection silently (no event of it comes after),
    // then starts a connection to Host:Port without waiting for it. A
    // dotted-quad IPv4 address is used as it stands; other text is looked up
    // (blocking, IPv4). False when the attempt could not be started; its
    // error is told from the event loop, never from inside this call.
    bool Connect();
    // Closes the connection at once; queued output is dropped, and no event
    // of the connection comes after. Safe from inside this client's own events.
    void Disconnect();
    // Takes all received text and stored error texts; returns its length.
    int GetMessage(std::string &text);
    // Queues the bytes, each 255 doubled, and writes as much as the socket
    // takes now; returns the number of bytes accepted.
    int SendMessage(const std::string &text);

    bool Connected() const;
    // Bytes queued and not yet written.
    std::size_t Queued() const;

signals:
    void OnConnect();
    void OnReceive();
    // The connection failed: the attempt, a read or a send. While a handler
    // is connected, the error texts go to it instead of into the store.
    // Errors of a close that we make ourselves are not told.
    void OnError(const std::string &message);
    // The box closed the connection. A connection ends with one of the two.
    void OnDisconnect();

private:
    struct Connection;
    struct Ending {
        bool failed;
        std::string message;
    };

    void onReadable();
    void onWritable();
    void finishConnect();
    void flush();
    // Ends the connection without an event; only failures of the close
    // itself leave a text in the store.
    void drop(bool shutdownFirst);
    void closeSocket(int fd);
    // Whether OnError has a handler, which then takes the error texts.
    bool errorsAreTold() const;
    // A failure of the connection, told as OnError or kept in the store.
    void fail(std::string message);
    // A failure of closing: nothing to tell while OnError has a handler.
    void closeFailed(std::string message);
    // Endings are told from the event loop, after any event of ours that runs.
    void end(Ending ending);
    void onEndingDue();
    void deliverEnding();
    void forgetEnding();
    // Watches what the connection waits for, unless one of our events runs.
    void watch();
    void dispatch(void (TelnetClient::*event)());

    std::unique_ptr<Connection> conn_;
    std::string store_;
    std::string readBuffer_;
    std::optional<Ending> ending_; // of the connection that just ended, not yet told
    QSocketNotifier *reader_;
    QSocketNotifier *writer_;
    QTimer *endingDue_;
    int dispatching_ = 0;
};

} // namespace net
