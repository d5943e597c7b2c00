#pragma once
// A blocking FTP download (RFC 959) over a passive data connection in binary
// mode.

#include "sys/Errors.h"

#include <cstdint>
#include <string>

namespace net {

// Logs in (anonymously when user is empty), fetches remoteFile into localFile
// and logs out. True only when the whole transfer was confirmed by the server.
// Throws sys::EFCreateError when the local file cannot be created, and, once
// the transfer has begun, sys::EWriteError when a write to it fails and
// ETransferTimeout when the data overrun the data phase's deadline.
bool FtpGetFile(const std::string &host, const std::string &port, const std::string &remoteFile,
                const std::string &localFile, const std::string &user, const std::string &password);

// What a download did with its local file: a caller cannot tell from the
// file alone whether it is this download's or one that was there before.
enum class LocalFile {
    Untouched, // never opened for writing; whatever has that name is not ours
    Written,   // created or emptied, then given what came: all, part or nothing
    Spoilt,    // a write failed or the data overran the deadline: removed where
               // it could be, and no dump where it could not
};

// Bytes were still coming, or waiting to be written, when the data phase's
// deadline passed.
class ETransferTimeout : public sys::Exception {
public:
    using Exception::Exception;
    const char *className() const noexcept override { return "ETransferTimeout"; }
};

// The client behind FtpGetFile, with its settings. Each wait may last
// timeoutMs: a reply must be complete that long after its wait began, however
// its bytes trickle in; the "1xx" replies skipped before the greeting count as
// part of the greeting's wait, and a command's own line going out as part of
// its reply's. A reply that does not come in time counts as code 0. On the
// data connection the wait is for the next chunk: each one starts it afresh,
// so the data phase as a whole has a deadline of its own.
class FtpClient {
public:
    static constexpr int kDefaultTimeoutMs = 300000;

    explicit FtpClient(int timeoutMs = kDefaultTimeoutMs);

    // From "RETR"'s go-ahead to the end of the data; a transfer whose bytes
    // still come then fails (ETransferTimeout), and so does one whose silence
    // would outlast it. A silence of a whole time-out that ends by then ends
    // the transfer as cut short: the data phase never runs past the deadline.
    FtpClient &SetDataDeadline(int ms);
    // The most the local file may take; at that many bytes the transfer stops
    // and the file keeps them, as a transfer cut short would. Negative: no cap.
    FtpClient &SetFileCap(std::int64_t bytes);

    // FtpGetFile's contract; localDone, when given, learns what became of the
    // local file, also when the call throws. A command whose argument holds a
    // CR or an LF is never sent: its step fails as if refused.
    bool GetFile(const std::string &host, const std::string &port, const std::string &remoteFile,
                 const std::string &localFile, const std::string &user, const std::string &password,
                 LocalFile *localDone = nullptr) const;

    // "anonymous@" and the machine's host name ("127.0.0.1" when it has none).
    static std::string AnonymousPassword();

private:
    int timeoutMs_;
    int dataDeadlineMs_ = kDefaultTimeoutMs;
    std::int64_t fileCap_ = -1;
};

} // namespace net
