#pragma once
// An event-driven telnet client on a non-blocking TCP socket watched by Qt's
// event loop. It answers the server's option negotiation itself and keeps the
// data it receives, and the text of every socket error, in one store that the
// receive handler empties with GetMessage().

#include "net/TelnetProtocol.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>

class QSocketNotifier;

namespace net {

class TelnetClient : public QObject {
    Q_OBJECT
public:
    explicit TelnetClient(QObject *parent = nullptr);
    ~TelnetClient() override; // closes an open connection, with no event

    std::string Host;
    std::uint16_t Port = 23;

    // Closes any earlier connection silently, then starts a connection to
    // Host:Port without waiting for it. A dotted-quad IPv4 address is used as
    // it stands; other text is looked up (blocking, IPv4). False when the
    // attempt could not be started.
    bool Connect();
    // Closes the connection at once; queued output is dropped, no event.
    // Safe from inside this client's own events.
    void Disconnect();
    // Takes all received text and stored error texts; returns its length.
    int GetMessage(std::string &text);
    // Queues the bytes, each 255 doubled, and writes as much as the socket
    // takes now; returns the number of bytes accepted.
    int SendMessage(const std::string &text);

    bool Connected() const;

signals:
    void OnConnect();
    void OnReceive();

private:
    struct Connection;

    void onReadable();
    void onWritable();
    void finishConnect();
    void flush();
    // Ends the connection without an event; only failures of the close
    // itself leave a text in the store.
    void drop(bool shutdownFirst);
    void closeSocket(int fd);
    // Watches what the connection waits for, unless one of our events runs.
    void watch();
    void dispatch(void (TelnetClient::*event)());

    std::unique_ptr<Connection> conn_;
    std::string store_;
    std::string readBuffer_;
    QSocketNotifier *reader_;
    QSocketNotifier *writer_;
    int dispatching_ = 0;
};

} // namespace net
