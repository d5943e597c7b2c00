#include "net/TelnetClient.h"

#include <QMetaMethod>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {

constexpr std::size_t kReadSize = 65536;

// Every failed attempt reads the same, whatever the system said.
constexpr const char *kConnectFailed = "Error on connect: connection refused";

// "Get error [104]: Connection reset by peer"
std::string errorText(const char *what, int error)
{
    return std::string(what) + " [" + std::to_string(error) + "]: " + std::strerror(error);
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A dotted quad as it stands; any other text through the resolver (hosts
// file, then DNS), IPv4 only. Returns why the host has no address, or nothing
// when it has one. An empty host is nobody, like a refusing one.
std::optional<std::string> resolve(const std::string &host, in_addr &address)
{
    if (host.empty())
        return kConnectFailed;
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1)
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int failed = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // "127.0.0.5 " with a stray blank is a name, and one nobody knows: the
    // resolver's reason says more than a refusal would.
    if (failed != 0)
        return std::string("Error on connect: ") + ::gai_strerror(failed);
    if (found == nullptr)
        return kConnectFailed;
    address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return std::nullopt;
}

} // namespace

struct TelnetClient::Connection {
    enum class Phase { Connecting, Open };

    explicit Connection(int socket) : fd(socket) {}

    bool pending() const { return sent < output.size(); }
    std::size_t queued() const { return output.size() - sent; }

    int fd;
    Phase phase = Phase::Connecting;
    TelnetProtocol protocol;
    std::string output; // queued bytes; those before `sent` have gone out
    std::size_t sent = 0;
};

TelnetClient::TelnetClient(QObject *parent)
    : QObject(parent), reader_(new QSocketNotifier(QSocketNotifier::Read, this)),
      writer_(new QSocketNotifier(QSocketNotifier::Write, this)), endingDue_(new QTimer(this))
{
    reader_->setEnabled(false);
    writer_->setEnabled(false);
    endingDue_->setSingleShot(true);
    endingDue_->setInterval(0);
    connect(reader_, &QSocketNotifier::activated, this, &TelnetClient::onReadable);
    connect(writer_, &QSocketNotifier::activated, this, &TelnetClient::onWritable);
    connect(endingDue_, &QTimer::timeout, this, &TelnetClient::onEndingDue);
}

TelnetClient::~TelnetClient()
{
    drop(true);
}

bool TelnetClient::Connect()
{
    // The old connection's end, told or not, is not this attempt's.
    drop(true);
    forgetEnding();

    in_addr address{};
    if (auto unknown = resolve(Host, address)) {
        fail(std::move(*unknown));
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(errorText("Socket error", errno));
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fail(errorText("Error on SetBlocking", errno));
        closeSocket(fd);
        return false;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(Port);
    peer.sin_addr = address;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0 &&
        errno != EINPROGRESS && errno != EINTR) {
        fail(kConnectFailed);
        closeSocket(fd);
        return false;
    }
    // Even an attempt that succeeded at once is reported from the event loop,
    // never from inside this call.
    conn_ = std::make_unique<Connection>(fd);
    reader_->setSocket(fd);
    writer_->setSocket(fd);
    watch();
    return true;
}

void TelnetClient::Disconnect()
{
    drop(true);
    forgetEnding();
}

int TelnetClient::GetMessage(std::string &text)
{
    text = std::move(store_);
    store_.clear();
    return static_cast<int>(text.size());
}

int TelnetClient::SendMessage(const std::string &text)
{
    if (!conn_)
        return 0;
    conn_->output += TelnetProtocol::Escape(text);
    if (conn_->phase == Connection::Phase::Open)
        flush();
    return static_cast<int>(text.size());
}

bool TelnetClient::Connected() const
{
    return conn_ && conn_->phase == Connection::Phase::Open;
}

std::size_t TelnetClient::Queued() const
{
    return conn_ ? conn_->queued() : 0;
}

void TelnetClient::onReadable()
{
    if (!conn_ || conn_->phase != Connection::Phase::Open)
        return;
    readBuffer_.resize(kReadSize);
    const ssize_t n = ::recv(conn_->fd, readBuffer_.data(), readBuffer_.size(), 0);
    if (n < 0) {
        if (wouldBlock(errno) || errno == EINTR)
            return;
        fail(errorText("Get error", errno));
        drop(false);
        return;
    }
    if (n == 0) {
        drop(false);
        end({false, {}});
        return;
    }
    auto parsed =
        conn_->protocol.Feed(std::string_view(readBuffer_.data(), static_cast<std::size_t>(n)));
    store_ += parsed.data;
    // The replies go out ahead of whatever the handler answers to this read.
    if (!parsed.replies.empty()) {
        conn_->output += parsed.replies;
        flush();
    }
    dispatch(&TelnetClient::OnReceive);
}

void TelnetClient::onWritable()
{
    if (!conn_)
        return;
    if (conn_->phase == Connection::Phase::Connecting)
        finishConnect();
    else
        flush();
}

void TelnetClient::finishConnect()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(conn_->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        fail(errorText("Handle error", errno));
        drop(false);
        return;
    }
    if (error != 0) {
        fail(kConnectFailed);
        drop(false);
        return;
    }
    // A wake-up that came before the attempt settled: keep waiting.
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(conn_->fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
        return;
    conn_->phase = Connection::Phase::Open;
    watch();
    dispatch(&TelnetClient::OnConnect);
}

void TelnetClient::flush()
{
    Connection &c = *conn_;
    while (c.pending()) {
        const ssize_t n =
            ::send(c.fd, c.output.data() + c.sent, c.output.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (wouldBlock(errno))
                break;
            fail(errorText("Send error", errno));
            drop(false);
            return;
        }
        c.sent += static_cast<std::size_t>(n);
    }
    if (!c.pending()) {
        c.output.clear();
        c.sent = 0;
    } else if (c.sent > c.output.size() / 2) {
        c.output.erase(0, c.sent);
        c.sent = 0;
    }
    watch();
}

void TelnetClient::drop(bool shutdownFirst)
{
    if (!conn_)
        return;
    // The watches go first: a closed descriptor must not stay watched.
    reader_->setEnabled(false);
    writer_->setEnabled(false);
    const auto old = std::move(conn_);
    if (shutdownFirst && old->phase == Connection::Phase::Open &&
        ::shutdown(old->fd, SHUT_RDWR) != 0)
        closeFailed(errorText("Shutdown error", errno));
    closeSocket(old->fd);
}

void TelnetClient::closeSocket(int fd)
{
    if (::close(fd) != 0)
        closeFailed(errorText("Closesocket error", errno));
}

bool TelnetClient::errorsAreTold() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&TelnetClient::OnError));
}

void TelnetClient::fail(std::string message)
{
    if (errorsAreTold())
        end({true, std::move(message)});
    else
        store_ += message;
}

void TelnetClient::closeFailed(std::string message)
{
    // The connection is gone either way; a text in the store would head the
    // next connection's first read.
    if (!errorsAreTold())
        store_ += message;
}

void TelnetClient::end(Ending ending)
{
    ending_ = std::move(ending);
    endingDue_->start();
}

void TelnetClient::onEndingDue()
{
    // Inside one of our events the ending waits; the event's end starts the
    // timer again.
    if (ending_ && dispatching_ == 0)
        dispatch(&TelnetClient::deliverEnding);
}

void TelnetClient::deliverEnding()
{
    const Ending ending = std::move(*ending_);
    ending_.reset();
    if (ending.failed)
        emit OnError(ending.message);
    else
        emit OnDisconnect();
}

void TelnetClient::forgetEnding()
{
    ending_.reset();
    endingDue_->stop();
}

void TelnetClient::watch()
{
    if (dispatching_ > 0 || !conn_)
        return;
    const bool open = conn_->phase == Connection::Phase::Open;
    // Past the bound the replies are written before anything more is read.
    reader_->setEnabled(open && conn_->queued() < kQueueBound);
    writer_->setEnabled(!open || conn_->pending());
}

void TelnetClient::dispatch(void (TelnetClient::*event)())
{
    // The handler may block, pump the event loop, disconnect or connect
    // anew: nothing of ours is delivered until it has returned, and what we
    // watch afterwards is whatever connection is current by then.
    reader_->setEnabled(false);
    writer_->setEnabled(false);
    struct Scope {
        TelnetClient &client;
        explicit Scope(TelnetClient &c) : client(c) { ++client.dispatching_; }
        ~Scope()
        {
            --client.dispatching_;
            client.watch();
            if (client.ending_ && client.dispatching_ == 0)
                client.endingDue_->start();
        }
    } scope(*this);
    (this->*event)();
}

} // namespace net
