#pragma once
// A loopback address of the test's own, 127.0.0.N, held for the test's life so
// that tests running side by side never share a box. The reservation is a
// lock file; the lock goes with the process.

#include <netinet/in.h>

#include <string>

namespace testsupport {

// The IPv4 address and port a scripted server of the tests listens on; throws
// for an address outside 127.0.0.0/8, so that no test server can stand
// anywhere a real box might. `who` names the server in the message.
sockaddr_in LoopbackEndpoint(const std::string &address, int port, const std::string &who);

class LoopbackHost {
public:
    LoopbackHost();
    ~LoopbackHost();
    LoopbackHost(const LoopbackHost &) = delete;
    LoopbackHost &operator=(const LoopbackHost &) = delete;

    const std::string &address() const { return address_; }

private:
    int lockFd_ = -1;
    std::string address_;
};

} // namespace testsupport
