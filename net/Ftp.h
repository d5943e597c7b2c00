#pragma once
// A blocking FTP download (RFC 959) over a passive data connection in binary
// mode.

#include <string>

namespace net {

// Logs in (anonymously when user is empty), fetches remoteFile into localFile
// and logs out. True only when the whole transfer was confirmed by the server.
// Throws sys::EFCreateError when the local file cannot be created.
bool FtpGetFile(const std::string &host, const std::string &port, const std::string &remoteFile,
                const std::string &localFile, const std::string &user,
                const std::string &password);

} // namespace net
