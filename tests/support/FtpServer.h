#pragma once
// A real FTP server (pyftpdlib) for the tests, as a child process on one
// loopback address, port 21. It serves a user with a password and, if asked,
// anonymous logins from a home of their own; it can be told to refuse "EPSV".
// The constructor returns once the server accepts connections; the destructor
// ends it, and the server exits by itself after its deadline in any case.

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct FtpServerOptions {
    std::string user = "box";
    std::string password = "secret";
    std::string home;          // the user's root: "/tmp/Scr.raw" is home + "/tmp/Scr.raw"
    std::string anonymousHome; // empty: no anonymous logins
    int refuseEpsv = 0;        // 500 or 502: "EPSV" is answered with that code
    int port = 21;
    int deadlineSeconds = 60;
};

class FtpServer {
public:
    // Throws std::runtime_error when the server does not come up.
    FtpServer(const std::string &address, FtpServerOptions options);
    ~FtpServer();
    FtpServer(const FtpServer &) = delete;
    FtpServer &operator=(const FtpServer &) = delete;

    // Every command line the server has received so far, in order.
    std::vector<std::string> commands() const;

private:
    void stop();

    pid_t pid_ = -1;
    std::string commandLog_;
};

} // namespace testsupport
