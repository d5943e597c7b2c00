#include "support/LoopbackHost.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace testsupport {

sockaddr_in LoopbackEndpoint(const std::string &address, int port, const std::string &who)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
        (ntohl(at.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error(who + ": not a loopback address: " + address);
    return at;
}

LoopbackHost::LoopbackHost()
{
    // 127.0.0.1 is left to whatever else runs on the machine.
    const int start = 2 + static_cast<int>(::getpid() % 250);
    for (int i = 0; i < 250; ++i) {
        // N runs over 2..251 from a start set by the pid: pid 1003 starts at 5, goes up to 251,
        // then wraps round to 2..4.
        const int n = 2 + (start - 2 + i) % 250;
        const std::string lock = "/tmp/vantry-test-host-" + std::to_string(n) + ".lock";
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lockFd_ = fd;
            address_ = "127.0.0." + std::to_string(n);
            return;
        }
        ::close(fd);
    }
    throw std::runtime_error("no free loopback host");
}

LoopbackHost::~LoopbackHost()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

} // namespace testsupport
