#pragma once
// A blocking FTP download (RFC 959) over a passive data connection in binary
// mode.

#include <string>

namespace net {

// Logs in (anonymously when user is empty), fetches remoteFile into localFile
// and logs out. True only when the whole transfer was confirmed by the server.
// Throws sys::EFCreateError when the local file cannot be created.
bool FtpGetFile(const std::string &host, const std::string &port, const std::string &remoteFile,
                const std::string &localFile, const std::string &user, const std::string &password);

// The client behind FtpGetFile, with its one setting: how long each wait may
// last. A reply must be complete that long after its wait began, however its
// bytes trickle in; the "1xx" replies skipped before the greeting count as
// part of the greeting's wait, and a command's own line going out as part of
// its reply's. A reply that does not come in time counts as code 0. On the
// data connection the wait is for the next chunk: each one starts it afresh.
class FtpClient {
public:
    static constexpr int kDefaultTimeoutMs = 300000;

    explicit FtpClient(int timeoutMs = kDefaultTimeoutMs);

    // FtpGetFile's contract.
    bool GetFile(const std::string &host, const std::string &port, const std::string &remoteFile,
                 const std::string &localFile, const std::string &user,
                 const std::string &password) const;

    // "anonymous@" and the machine's host name ("127.0.0.1" when it has none).
    static std::string AnonymousPassword();

private:
    int timeoutMs_;
};

} // namespace net
