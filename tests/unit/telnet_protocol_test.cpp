/*
 * Tests net::TelnetProtocol, which splits bytes read from a telnet peer into plain data and the
 * reply bytes to send back, and its static Escape, which prepares outgoing bytes. Each table case
 * is fed three ways: as one read, split into two reads at every possible position, and one byte
 * per read. The data and replies from all reads, joined in order, must match the case's expected
 * values. This requires Feed to keep a partly read command between calls and finish it on the next
 * one.
 */
#include "net/TelnetProtocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Bytes are written as C escapes: "\xff\xfd\x01" is IAC DO ECHO.
struct Case {
    const char *name;
    // data and replies are the expected totals over the whole input, however many Feed calls it is
    // split across.
    std::string in;
    std::string data;
    std::string replies;
};

// Takes the length explicitly, so embedded NUL bytes, as in CrNulAndHighBytesAreData, stay in the
// string instead of ending it.
std::string operator""_b(const char *s, std::size_t n)
{
    return std::string(s, n);
}

// RepeatedRequestAnsweredAgain shows that a repeated request is answered every time, not only the
// first time it arrives.
const Case kCases[] = {
    {"PlainText", "box login: "_b, "box login: "_b, ""_b},
    {"Empty", ""_b, ""_b, ""_b},
    {"DoubledIacIsOneDataByte",
     "a\xff\xff"
     "b"_b,
     "a\xff"
     "b"_b,
     ""_b},
    {"TwoDoubledIacs", "\xff\xff\xff\xff"_b, "\xff\xff"_b, ""_b},
    // The options we know: 1, 3, 133.
    {"WillKnownNoReply", "\xff\xfb\x01\xff\xfb\x03\xff\xfb\x85"_b, ""_b, ""_b},
    {"DoKnownWill", "\xff\xfd\x01\xff\xfd\x03\xff\xfd\x85"_b, ""_b,
     "\xff\xfb\x01\xff\xfb\x03\xff\xfb\x85"_b},
    {"WontKnownNoReply", "\xff\xfc\x01\xff\xfc\x03\xff\xfc\x85"_b, ""_b, ""_b},
    {"DontKnownWont", "\xff\xfe\x01\xff\xfe\x03\xff\xfe\x85"_b, ""_b,
     "\xff\xfc\x01\xff\xfc\x03\xff\xfc\x85"_b},
    // Any other option: terminal type, window size, binary, 255 itself.
    {"WillOtherDont", "\xff\xfb\x18\xff\xfb\x1f\xff\xfb\x00\xff\xfb\xff"_b, ""_b,
     "\xff\xfe\x18\xff\xfe\x1f\xff\xfe\x00\xff\xfe\xff"_b},
    {"DoOtherWont", "\xff\xfd\x18\xff\xfd\x1f\xff\xfd\x00\xff\xfd\x02"_b, ""_b,
     "\xff\xfc\x18\xff\xfc\x1f\xff\xfc\x00\xff\xfc\x02"_b},
    {"WontOtherNoReply", "\xff\xfc\x18\xff\xfc\x00"_b, ""_b, ""_b},
    {"DontOtherNoReply", "\xff\xfe\x18\xff\xfe\x00"_b, ""_b, ""_b},
    {"RepeatedRequestAnsweredAgain", "\xff\xfd\x01\xff\xfd\x01\xff\xfb\x18\xff\xfb\x18"_b, ""_b,
     "\xff\xfb\x01\xff\xfb\x01\xff\xfe\x18\xff\xfe\x18"_b},
    {"CommandsAmidText",
     "Wel\xff\xfd\x01"
     "come\xff\xfb\x03\r\nlogin: "_b,
     "Welcome\r\nlogin: "_b, "\xff\xfb\x01"_b},
    {"SubnegotiationTakenOut",
     "a\xff\xfa\x18\x01\xff\xf0"
     "b"_b,
     "ab"_b, ""_b},
    {"SubnegotiationWithDoubledIac",
     "a\xff\xfa\x18\x00x\xff\xffy\xff\xf0"
     "b"_b,
     "ab"_b, ""_b},
    {"SubnegotiationHoldingVerbBytes",
     "\xff\xfa\x18\xfd\x01\xfb\x18\xff\xf0"
     "z"_b,
     "z"_b, ""_b},
    // A server that leaves a subnegotiation without IAC SE: the IAC that
    // follows starts a command of its own.
    {"SubnegotiationLeftByCommand",
     "\xff\xfa\x18x\xff\xfd\x01"
     "z"_b,
     "z"_b, "\xff\xfb\x01"_b},
    {"TwoByteCommands",
     "a\xff\xf1"
     "b\xff\xf9"
     "c\xff\xf2"
     "d\xff\xf6\xff\xf8\xff\xf7\xff\xf0"
     "e"_b,
     "abcde"_b, ""_b},
    {"ReadOfOnlyCommands", "\xff\xfd\x01\xff\xfb\x03\xff\xfd\x18\xff\xf9"_b, ""_b,
     "\xff\xfb\x01\xff\xfc\x18"_b},
    {"CrNulAndHighBytesAreData", "a\r\0b\xfe\xfb\n"_b, "a\r\0b\xfe\xfb\n"_b, ""_b},
};

// Lets gtest name a failing case by its name instead of dumping its raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Feeding : public testing::TestWithParam<Case> {};

TEST_P(Feeding, WholeRead)
{
    const Case &c = GetParam();
    net::TelnetProtocol protocol;
    const auto r = protocol.Feed(c.in);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.replies, c.replies);
}

// A read may end anywhere, inside a command too; the next read completes it.
TEST_P(Feeding, SplitAtEveryPosition)
{
    const Case &c = GetParam();
    // The cut runs from 0 to size inclusive, so a read that is empty first and one that is empty
    // second are both covered.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
        // A fresh protocol for each cut, so a command left half-read by one cut cannot leak into
        // the next.
        net::TelnetProtocol protocol;
        const auto first = protocol.Feed(std::string_view(c.in).substr(0, cut));
        const auto second = protocol.Feed(std::string_view(c.in).substr(cut));
        EXPECT_EQ(first.data + second.data, c.data) << "cut at " << cut;
        EXPECT_EQ(first.replies + second.replies, c.replies) << "cut at " << cut;
    }
}

TEST_P(Feeding, OneByteAtATime)
{
    const Case &c = GetParam();
    net::TelnetProtocol protocol;
    std::string data, replies;
    for (char b : c.in) {
        // Each call sees a single byte, so every command longer than one byte is split across
        // reads.
        const auto r = protocol.Feed(std::string_view(&b, 1));
        data += r.data;
        replies += r.replies;
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(replies, c.replies);
}

// The case names become the test names, so each must be a valid gtest identifier and unique in the
// table.
INSTANTIATE_TEST_SUITE_P(TelnetProtocol, Feeding, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(TelnetProtocol, ReplyComesWithTheReadThatCompletesTheCommand)
{
    net::TelnetProtocol protocol;
    // The read ends just after IAC DO. The text comes out at once, but no reply may appear until
    // the option byte arrives.
    const auto first = protocol.Feed("text\xff\xfd"_b);
    EXPECT_EQ(first.data, "text");
    EXPECT_EQ(first.replies, "");
    const auto second = protocol.Feed("\x01more"_b);
    EXPECT_EQ(second.data, "more");
    EXPECT_EQ(second.replies, "\xff\xfb\x01"_b);
}

TEST(TelnetProtocol, EscapeDoublesEveryByte255AndAddsNothing)
{
    struct {
        std::string in, out;
    } const cases[] = {
        {""_b, ""_b},
        {"root"_b, "root"_b},
        {"\xff"_b, "\xff\xff"_b},
        {"a\xff"
         "b\xff\xff"_b,
         "a\xff\xff"
         "b\xff\xff\xff\xff"_b},
        {"pass\r\n"_b, "pass\r\n"_b},
        {"\r\0\xfe\xfd"_b, "\r\0\xfe\xfd"_b},
    };
    // Escape keeps no state; NUL, CR and high bytes other than 255 pass through unchanged.
    for (const auto &c : cases)
        EXPECT_EQ(net::TelnetProtocol::Escape(c.in), c.out);
}

} // namespace
