/*
 * Turns the control connection's byte stream into FTP replies, and picks the data port out of EPSV
 * and PASV reply texts. FtpReplyReader::feed appends received bytes. next cuts complete LF-ended
 * lines from the buffer and hands each one to takeLine, which builds one reply across the lines of
 * a multi-line reply and reports when it ends. A line or reply over its limit makes the reader
 * fail for good: feed then drops bytes, and every call to next returns an empty FtpReply. The two
 * parse functions work on a reply's text alone and share no state with the reader.
 */
#include "net/FtpReply.h"

namespace net {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool StartsWithCode(std::string_view line)
{
    return line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
}

// Reads an unsigned decimal number of 1 to maxDigits digits at pos.
std::optional<int> NumberAt(std::string_view s, std::size_t &pos, std::size_t maxDigits)
{
    const std::size_t start = pos;
    int value = 0;
    // Stops after maxDigits; a digit still following then rejects the number, so "1234" with
    // maxDigits 3 fails rather than reading 123.
    while (pos < s.size() && IsDigit(s[pos]) && pos - start < maxDigits)
        value = value * 10 + (s[pos++] - '0');
    if (pos == start || (pos < s.size() && IsDigit(s[pos])))
        return std::nullopt;
    return value;
}

} // namespace

void FtpReplyReader::feed(std::string_view bytes)
{
    if (!failed_)
        buffer_.append(bytes);
}

void FtpReplyReader::fail()
{
    // Frees the buffer's memory as well as its contents, and resets the line position, so nothing
    // half-read survives.
    failed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    reply_ = FtpReply{};
    open_ = false;
    lineStart_ = scanned_ = 0;
}

std::optional<FtpReply> FtpReplyReader::next()
{
    while (!failed_) {
        // The search resumes past scanned_, the part of the unfinished line already seen, so a
        // line arriving in many chunks is not rescanned from its start each time.
        const std::size_t end = buffer_.find('\n', lineStart_ + scanned_);
        if (end == std::string::npos) {
            scanned_ = buffer_.size() - lineStart_;
            // A line at the cap may have its CR here and its LF on the way.
            const bool crPending = scanned_ == kMaxReplyLine + 1 && buffer_.back() == '\r';
            if (scanned_ > kMaxReplyLine && !crPending) {
                fail();
                break;
            }
            // Dropping the finished lines keeps the buffer to the one unfinished line, which is at
            // most kMaxReplyLine + 1 bytes.
            buffer_.erase(0, lineStart_);
            lineStart_ = 0;
            return std::nullopt;
        }
        std::string_view line(buffer_.data() + lineStart_, end - lineStart_);
        lineStart_ = end + 1;
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kMaxReplyLine) {
            fail();
            break;
        }
        // A reply's earlier lines stay in reply_ between calls until its last line arrives.
        if (takeLine(line)) {
            FtpReply done = std::move(reply_);
            reply_ = FtpReply{};
            return done;
        }
    }
    return FtpReply{};
}

bool FtpReplyReader::takeLine(std::string_view line)
{
    const bool first = !open_;
    if (first) {
        // Stray empty lines between replies carry nothing.
        if (line.empty())
            return false;
        open_ = true;
        reply_ = FtpReply{};
        codeDigits_.clear();
        multiLine_ = false;
        // A first line without three leading digits keeps FtpReply's default code and, not being
        // multi-line, ends its reply at once.
        if (StartsWithCode(line)) {
            codeDigits_ = std::string(line.substr(0, 3));
            reply_.code = std::stoi(codeDigits_);
            multiLine_ = line.size() > 3 && line[3] == '-';
        }
    } else {
        reply_.text += '\n';
    }
    if (reply_.text.size() + line.size() > kMaxReplyBytes) {
        fail();
        return false;
    }
    reply_.text.append(line);
    // "123-First line" ... "123 Last line": only the same code and a blank end it.
    const bool last = !multiLine_ || (!first && line.substr(0, 3) == codeDigits_ &&
                                      (line.size() == 3 || line[3] == ' '));
    // For "230-Hi", "230-more", "230 Done", the middle line does not end the reply, and the text
    // becomes "230-Hi\n230-more\n230 Done".
    if (last)
        open_ = false;
    return last;
}

std::optional<int> ParseEpsvPort(std::string_view text)
{
    for (std::size_t open = text.find('('); open != std::string_view::npos;
         open = text.find('(', open + 1)) {
        std::size_t pos = open + 1;
        if (pos + 3 > text.size())
            break;
        const char d = text[pos];
        // The delimiter is any printable ASCII character but a digit, given three times:
        // "(|||6446|)" yields 6446; on a mismatch the next "(" is tried.
        if (d < 33 || d > 126 || IsDigit(d) || text[pos + 1] != d || text[pos + 2] != d)
            continue;
        pos += 3;
        const std::optional<int> port = NumberAt(text, pos, 5);
        if (!port || *port < 1 || *port > 65535)
            continue;
        if (pos + 1 < text.size() && text[pos] == d && text[pos + 1] == ')')
            return port;
    }
    return std::nullopt;
}

std::optional<PasvAddress> ParsePasv(std::string_view text)
{
    // The numbers begin at some digit after the reply code.
    for (std::size_t start = 3; start < text.size(); ++start) {
        // Starting at 3 skips the reply code; a digit that follows another digit is inside a
        // number, not at its start.
        if (!IsDigit(text[start]) || IsDigit(text[start - 1]))
            continue;
        std::size_t pos = start;
        int n[6];
        int i = 0;
        for (; i < 6; ++i) {
            if (i > 0) {
                if (pos >= text.size() || text[pos] != ',')
                    break;
                ++pos;
            }
            const std::optional<int> v = NumberAt(text, pos, 3);
            if (!v || *v > 255)
                break;
            n[i] = *v;
        }
        if (i < 6)
            continue;
        PasvAddress out;
        out.host = std::to_string(n[0]) + '.' + std::to_string(n[1]) + '.' + std::to_string(n[2]) +
                   '.' + std::to_string(n[3]);
        // For "(192,168,1,2,19,88)", the port is 19*256+88 = 4952.
        out.port = n[4] * 256 + n[5];
        // A port of 0 is refused, and the search goes on from the next digit.
        if (out.port == 0)
            continue;
        return out;
    }
    return std::nullopt;
}

} // namespace net
