#pragma once
// A loopback address of the test's own, 127.0.0.N, held for the test's life so
// that tests running side by side never share a box. The reservation is a
// lock file; the lock goes with the process.

#include <string>

namespace testsupport {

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
