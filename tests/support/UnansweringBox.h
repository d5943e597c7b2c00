#pragma once
// A box that never accepts a connection: it listens on 127.0.0.N:23 with a
// backlog of one, already taken by a connection of its own that it never
// accepts. The kernel drops every further SYN, so a client's connect stays
// pending, neither refused nor established, until the client gives up (about
// two minutes of retries). Nothing runs: the box is two descriptors.

#include <string>

namespace testsupport {

class UnansweringBox {
public:
    // Throws when it cannot listen, or when a probe connection is not left
    // pending as it should be.
    explicit UnansweringBox(const std::string &address);
    ~UnansweringBox();
    UnansweringBox(const UnansweringBox &) = delete;
    UnansweringBox &operator=(const UnansweringBox &) = delete;

private:
    void release();

    int listenFd_ = -1;
    int fillerFd_ = -1;
};

} // namespace testsupport
