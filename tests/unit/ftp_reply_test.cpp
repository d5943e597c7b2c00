/*
 * Tests the FTP reply reader and the parsers of EPSV and PASV replies. The reader buffers fed
 * bytes, and next() yields each complete reply or nothing. Lines end with CRLF or a bare LF and
 * are joined with LF. A reply ends on a line that starts with its own code followed by a space or
 * by nothing. Lines or replies over the caps put the reader into a failed state, in which next()
 * keeps returning code 0 with empty text.
 */
#include "net/FtpReply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Only the code and the text are compared, so defaulted equality and the printer below are enough
// for EXPECT_EQ messages.
struct Seen {
    int code;
    std::string text;
    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Seen &s)
{
    return os << s.code << " \"" << s.text << '"';
}

// Feeds the reads one by one and takes every reply as soon as it is complete;
// a failed reader answers once more and is left there.
std::vector<Seen> ReadAll(const std::vector<std::string> &reads, net::FtpReplyReader &reader)
{
    std::vector<Seen> out;
    for (const std::string &bytes : reads) {
        reader.feed(bytes);
        // Drains every reply completed by this read before feeding the next one, because one read
        // can finish several replies.
        while (std::optional<net::FtpReply> r = reader.next()) {
            out.push_back({r->code, r->text});
            // Without this return the loop would never end, since a failed reader yields its error
            // reply on every call.
            if (reader.failed())
                return out;
        }
    }
    return out;
}

struct ReaderCase {
    const char *what;
    std::vector<std::string> reads;
    std::vector<Seen> want;
};

TEST(FtpReplyReader, SplitsRepliesByTheEndOfReplyRule)
{
    // Code 0 marks a first line without three leading digits and a space or line end. Lines such
    // as " 220 indented", "221 other code" or "2200 four digits" stay inside a 220 multi-line
    // reply.
    const ReaderCase cases[] = {
        {"one line", {"220 Service ready\r\n"}, {{220, "220 Service ready"}}},
        {"split across reads", {"22", "0 Rea", "dy\r", "\n"}, {{220, "220 Ready"}}},
        {"two in one read",
         {"150 Opening\r\n226 Done\r\n"},
         {{150, "150 Opening"}, {226, "226 Done"}}},
        {"the second one half there", {"150 Opening\r\n226 Do"}, {{150, "150 Opening"}}},
        {"bare LF", {"220 ok\n331 pw\n"}, {{220, "220 ok"}, {331, "331 pw"}}},
        {"code alone", {"200\r\n"}, {{200, "200"}}},
        {"empty lines between replies", {"\r\n220 ok\r\n\r\n"}, {{220, "220 ok"}}},
        {"multi-line",
         {"230-Welcome\r\n230-more\r\n230 Done\r\n"},
         {{230, "230-Welcome\n230-more\n230 Done"}}},
        {"only the same code and a blank end it",
         {"220-Hi\r\n 220 indented\r\n221 other code\r\n220-dash\r\n2200 four digits\r\n220 "
          "end\r\n"},
         {{220, "220-Hi\n 220 indented\n221 other code\n220-dash\n2200 four digits\n220 end"}}},
        {"multi-line ended by the code alone", {"220-a\r\n220\r\n"}, {{220, "220-a\n220"}}},
        {"multi-line still open", {"220-a\r\n220-b\r\n"}, {}},
        {"multi-line across reads, next reply behind it",
         {"230-a\r\n23", "0 b\r\n33", "1 next\r\n"},
         {{230, "230-a\n230 b"}, {331, "331 next"}}},
        {"1xx then the final one",
         {"120 wait\r\n", "220 ready\r\n"},
         {{120, "120 wait"}, {220, "220 ready"}}},
        {"no code", {"hello\r\n"}, {{0, "hello"}}},
        {"short code", {"22 x\r\n"}, {{0, "22 x"}}},
    };
    for (const ReaderCase &c : cases) {
        SCOPED_TRACE(c.what);
        net::FtpReplyReader reader;
        EXPECT_EQ(ReadAll(c.reads, reader), c.want);
        // None of these inputs reaches a cap, so a failure here means a reply was wrongly
        // rejected.
        EXPECT_FALSE(reader.failed());
    }
}

TEST(FtpReplyReader, CapsTheLengthOfALineAndOfAReply)
{
    const std::string longest(net::kMaxReplyLine - 4, 'x'); // "220 " + this: at the cap
    // One byte more than longest, so with "220 " the line is kMaxReplyLine + 1 bytes long.
    const std::string tooLong(net::kMaxReplyLine - 3, 'x');
    {
        net::FtpReplyReader reader;
        const auto got = ReadAll({"220 " + longest + "\r\n"}, reader);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, 220);
        EXPECT_FALSE(reader.failed());
    }
    struct Case {
        const char *what;
        std::vector<std::string> reads;
    };
    // The small reads add up to more than kMaxReplyLine bytes with no line end. Each multi-line
    // entry is 4 + 58 + 2 = 64 bytes, so kMaxReplyBytes / 32 of them total about twice
    // kMaxReplyBytes while every line stays short.
    const Case failing[] = {
        {"a line over the cap", {"220 " + tooLong + "\r\n"}},
        // No line end ever comes: the reader gives up before it has one.
        {"an endless line", {"220 " + tooLong}},
        {"an endless line in small reads",
         std::vector<std::string>(net::kMaxReplyLine / 64 + 2, std::string(64, 'y'))},
        {"an endless multi-line reply",
         std::vector<std::string>(net::kMaxReplyBytes / 32,
                                  "220-" + std::string(58, 'z') + "\r\n")},
    };
    for (const Case &c : failing) {
        SCOPED_TRACE(c.what);
        net::FtpReplyReader reader;
        // Failure surfaces as exactly one reply with code 0 and empty text.
        EXPECT_EQ(ReadAll(c.reads, reader), (std::vector<Seen>{{0, ""}}));
        ASSERT_TRUE(reader.failed());
        // The connection is no use any more: later bytes change nothing.
        reader.feed("226 Done\r\n");
        const std::optional<net::FtpReply> again = reader.next();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->code, 0);
    }
}

// The line cap excludes the terminator, so a CR buffered at the cap while the LF is still to come
// must not count against it.
TEST(FtpReplyReader, LineAtTheCapMayArriveWithItsCrBeforeItsLf)
{
    net::FtpReplyReader reader;
    const std::string line = "220 " + std::string(net::kMaxReplyLine - 4, 'x');
    EXPECT_EQ(ReadAll({line + "\r", "\n"}, reader), (std::vector<Seen>{{220, line}}));
    EXPECT_FALSE(reader.failed());
}

TEST(ParseEpsvPort, TakesThePortBetweenTheDelimiters)
{
    struct Case {
        const char *text;
        std::optional<int> want;
    };
    // The character after '(' is the delimiter. It must appear three times before the port and
    // once after. The port must be 1 to 65535, leading zeros are allowed, a group that does not
    // fit is skipped, and a multi-line reply is searched whole.
    const Case cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)", 6446},
        {"229 Entering Extended Passive Mode (!!!21!)", 21},
        {"229 (|||65535|)", 65535},
        {"229 (|||00080|)", 80},
        {"229 Mode (x) then (|||5|)", 5},
        {"229-Extended\n229 Entering Extended Passive Mode (|||1025|)", 1025},
        {"229 (|||0|)", std::nullopt},
        {"229 (|||65536|)", std::nullopt},
        {"229 (|||123456|)", std::nullopt},
        {"229 (||6446|)", std::nullopt},
        {"229 (|||6446)", std::nullopt},
        {"229 (|||6446|", std::nullopt},
        {"229 (|1|127.0.0.1|6446|)", std::nullopt},
        {"229 (111211)", std::nullopt}, // digits are no delimiter
        {"229 (|||-5|)", std::nullopt},
        {"229 Entering Extended Passive Mode", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(net::ParseEpsvPort(c.text), c.want);
    }
}

TEST(ParsePasv, TakesSixNumbersAfterTheCode)
{
    struct Case {
        const char *text;
        std::optional<std::pair<std::string, int>> want;
    };
    // Six comma-separated numbers without spaces, each 0 to 255, may follow the code anywhere, and
    // a lone number before them is skipped. The host is the first four joined by dots, and the
    // port is fifth * 256 + sixth, e.g. 200 * 256 + 10 = 51210. Port 0 is rejected.
    const Case cases[] = {
        {"227 Entering Passive Mode (127,0,0,5,200,10).", {{"127.0.0.5", 51210}}},
        {"227 Entering Passive Mode 127,0,0,1,4,1", {{"127.0.0.1", 1025}}},
        {"227 =127,1,2,3,0,21", {{"127.1.2.3", 21}}},
        {"227 Mode 2 (127,2,3,4,5,6)", {{"127.2.3.4", 1286}}},
        {"227 (127,255,255,255,255,255)", {{"127.255.255.255", 65535}}},
        {"227-Passive\n227 (127,0,0,9,1,0)", {{"127.0.0.9", 256}}},
        {"227 (127,0,0,256,1,1)", std::nullopt},
        {"227 (127,0,0,1,1)", std::nullopt},
        {"227 (127,0,0,1,0,0)", std::nullopt},
        {"227 (127, 0, 0, 1, 4, 1)", std::nullopt},
        {"227 (1270,0,0,1,4,1)", std::nullopt},
        {"227 Entering Passive Mode", std::nullopt},
        {"227", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<net::PasvAddress> got = net::ParsePasv(c.text);
        // Presence is asserted first so that got and want are dereferenced only when both hold a
        // value.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->host, c.want->first);
            EXPECT_EQ(got->port, c.want->second);
        }
    }
}

} // namespace
