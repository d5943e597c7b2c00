#include "net/Ftp.h"

#include "net/FtpReply.h"
#include "sys/Descriptor.h"
#include "sys/Errors.h"
#include "sys/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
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

// Each receive and each send gives up after this long without progress.
void SetTimeouts(int fd, int timeoutMs)
{
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One control connection: commands out, replies in.
class Control {
public:
    explicit Control(int timeoutMs) : timeoutMs_(timeoutMs) {}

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
            SetTimeouts(fd.get(), timeoutMs_);
            fd_ = std::move(fd);
            return true;
        }
        return false;
    }

    void close() { fd_.reset(); }

    FtpReply readReply()
    {
        char chunk[kReplyChunk];
        for (;;) {
            if (std::optional<FtpReply> reply = reader_.next())
                return *reply;
            const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) // silence past the time-out, a closed or broken connection
                return FtpReply{};
            reader_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        }
    }

    FtpReply command(const std::string &line)
    {
        if (!send(line + "\r\n"))
            return FtpReply{};
        return readReply();
    }

    // USER, then PASS and ACCT as far as the server asks for them.
    bool login(const std::string &user, const std::string &password)
    {
        FtpReply reply = readReply();
        while (reply.code / 100 == 1)
            reply = readReply();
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
        SetTimeouts(data.get(), timeoutMs_);
        return data;
    }

    // The reply is awaited so the server sees an orderly end, then dropped.
    void quit()
    {
        command("QUIT");
        close();
    }

private:
    bool send(const std::string &bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int timeoutMs_;
    Descriptor fd_;
    sockaddr_storage peer_{};
    socklen_t peerLength_ = 0;
    FtpReplyReader reader_;
};

// Appends every chunk to the file as it comes, until the server closes the
// data connection or stays silent past the time-out.
void Receive(int data, int file)
{
    std::vector<char> chunk(kDataChunk);
    for (;;) {
        const ssize_t n = ::recv(data, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // A disk that fills up is not this download's concern: the file
        // simply ends short.
        sys::WriteAll(file, chunk.data(), static_cast<std::size_t>(n));
    }
}

} // namespace

FtpClient::FtpClient(int timeoutMs) : timeoutMs_(std::max(1, timeoutMs)) {}

std::string FtpClient::AnonymousPassword()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "anonymous@127.0.0.1";
    return std::string("anonymous@") + name;
}

bool FtpClient::GetFile(const std::string &host, const std::string &port,
                        const std::string &remoteFile, const std::string &localFile,
                        const std::string &user, const std::string &password) const
{
    std::string loginUser = "anonymous";
    std::string loginPassword = AnonymousPassword();
    if (!user.empty()) {
        loginUser = user;
        loginPassword = password;
    }

    Control control(timeoutMs_);
    if (!control.open(host, port))
        return false;
    // A refused login just hangs up: no "QUIT", no local file.
    if (!control.login(loginUser, loginPassword))
        return false;
    control.command("TYPE I");
    Descriptor data = control.openDataConnection();
    if (!data)
        return false;

    Descriptor file(::open(localFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) {
        data.reset();
        control.close();
        throw sys::EFCreateError(localFile);
    }

    control.command("TYPE I");
    if (control.command("RETR " + remoteFile).code / 100 != 1) {
        file.reset();
        data.reset();
        control.quit();
        return false;
    }
    Receive(data.get(), file.get());
    data.reset();
    const bool confirmed = control.readReply().code / 100 == 2;
    file.reset();
    control.quit();
    return confirmed;
}

bool FtpGetFile(const std::string &host, const std::string &port, const std::string &remoteFile,
                const std::string &localFile, const std::string &user, const std::string &password)
{
    return FtpClient().GetFile(host, port, remoteFile, localFile, user, password);
}

} // namespace net
