/*
 * Table-checks PromptFound(text, pattern). It is expected to be true only when the first
 * occurrence of the pattern, matched case-sensitively, starts after the first byte. A prompt at
 * offset 0 or split across reads is therefore not found.
 */
#include "unit1.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char *text;
    const char *pattern;
    bool found;
};

const Case kCases[] = {
    {"box login: ", "login", true},
    {"\r\nlogin: ", "login", true},
    {"xlogin", "login", true},
    {"login: ", "login", false},        // at the first byte
    {"login: login: ", "login", false}, // only the first occurrence counts
    {"Login: ", "login", false},        // case matters
    {"box Login: ", "login", false},
    {"box log", "login", false}, // a prompt split between two reads
    {"in: ", "login", false},
    {"", "login", false},
    {"Password: ", "word", true},
    {"word: ", "word", false},
    {"Error on connect: connection refusedlogin: ", "login", true},
    {"root@box:~# ", "#", true},
    {"# ", "#", false},
    {"#", "#", false},
    {"Welcome to box #1\r\n", "#", true},
    {"no prompt here", "#", false},
};

TEST(PromptFound, Table)
{
    for (const Case &c : kCases)
        EXPECT_EQ(PromptFound(c.text, c.pattern), c.found) << '"' << c.text << "\" / " << c.pattern;
}

TEST(PromptFound, ComparesBytesPastEmbeddedNul)
{
    using namespace std::string_literals;
    // The s suffix keeps the leading NUL in the string, so "login" sits at offset 1 and is found.
    // Without the NUL it moves to offset 0 and is not.
    EXPECT_TRUE(PromptFound("\0login"s, "login"));
    EXPECT_FALSE(PromptFound("\0login"s.substr(1), "login"));
}

} // namespace
