#pragma once
// The pure half of the FTP download: replies (RFC 959) read out of the bytes
// the control connection delivers, and the two passive-mode answers. No
// sockets here; bytes go in, replies and numbers come out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// A longer reply line, or a longer reply, is an attack or a broken server;
// either way the reply has failed, and the memory spent on it stays bounded.
constexpr std::size_t kMaxReplyLine = 8 * 1024;
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

struct FtpReply {
    int code = 0;     // from the first line; 0 when no reply came or it failed
    std::string text; // every line without its line end, joined by '\n'
};

// Splits the control connection's bytes into replies. A reply ends with a
// line of three digits and a blank; "123-" opens a multi-line reply that only
// "123 " ends. Bytes after a reply's last line are kept for the next one.
class FtpReplyReader {
public:
    void feed(std::string_view bytes);
    // The next complete reply, if the bytes fed so far hold one. Once a line or
    // a reply has outgrown its cap, every call answers a reply of code 0.
    std::optional<FtpReply> next();
    bool failed() const { return failed_; }

private:
    bool takeLine(std::string_view line); // true when it ended a reply
    void fail();

    std::string buffer_;
    std::size_t lineStart_ = 0; // first byte not yet taken as a line
    std::size_t scanned_ = 0;   // bytes from lineStart_ known to hold no '\n'
    bool failed_ = false;

    // The reply being assembled.
    bool open_ = false;
    bool multiLine_ = false;
    FtpReply reply_;
    std::string codeDigits_;
};

// The port of a "229 Entering Extended Passive Mode (|||6446|)" reply (RFC
// 2428: any printable delimiter, three of them before the port, one after).
std::optional<int> ParseEpsvPort(std::string_view replyText);

struct PasvAddress {
    std::string host; // "h1.h2.h3.h4"
    int port = 0;     // p1 * 256 + p2
};

// The six numbers of "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)", found
// wherever they stand after the code (some servers drop the parentheses).
std::optional<PasvAddress> ParsePasv(std::string_view replyText);

} // namespace net
