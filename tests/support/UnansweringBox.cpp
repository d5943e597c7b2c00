/*
 * Makes a loopback listener whose single backlog place is taken by its own unaccepted connection,
 * then checks that a further connect is left pending. The constructor throws after closing
 * whatever it opened. release() closes both descriptors and sets them to -1, so the destructor's
 * second call closes nothing.
 */
#include "support/UnansweringBox.h"

#include "support/LoopbackHost.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr int kProbeMs = 300;

std::runtime_error systemError(const std::string &what)
{
    return std::runtime_error("unanswering box: " + what + ": " + std::strerror(errno));
}

} // namespace

UnansweringBox::UnansweringBox(const std::string &address)
{
    const sockaddr_in at = LoopbackEndpoint(address, 23, "unanswering box");
    const auto *peer = reinterpret_cast<const sockaddr *>(&at);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listenFd_, peer, sizeof at) != 0 || ::listen(listenFd_, 0) != 0) {
        // The error is built before release() so that its text keeps the errno of the failed call.
        const auto error = systemError("listen on " + address + ":23");
        release();
        throw error;
    }
    // With a backlog of 0 the queue holds one connection: this one fills it.
    fillerFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A blocking connect that completes because the queue still had room for this one connection.
    if (fillerFd_ < 0 || ::connect(fillerFd_, peer, sizeof at) != 0) {
        const auto error = systemError("fill the backlog");
        release();
        throw error;
    }

    // A probe shows that the next connect is left pending.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool pending = false;
    // A non-blocking connect that returns EINPROGRESS and stays unwritable for 300 ms counts as
    // pending. An immediate success, a refusal or a poll that reports completion throws instead.
    if (probe >= 0 && ::connect(probe, peer, sizeof at) != 0 && errno == EINPROGRESS) {
        pollfd p{probe, POLLOUT, 0};
        pending = ::poll(&p, 1, kProbeMs) == 0;
    }
    if (probe >= 0)
        ::close(probe);
    if (!pending) {
        release();
        throw std::runtime_error("unanswering box: a connect to " + address +
                                 " was not left pending");
    }
}

UnansweringBox::~UnansweringBox()
{
    release();
}

void UnansweringBox::release()
{
    if (fillerFd_ >= 0)
        ::close(fillerFd_);
    if (listenFd_ >= 0)
        ::close(listenFd_);
    fillerFd_ = listenFd_ = -1;
}

} // namespace testsupport
