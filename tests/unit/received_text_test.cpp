#include "gui/Memo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using namespace Qt::StringLiterals;

struct Case {
    std::string bytes;
    QString text;
    bool utf8; // read as UTF-8; otherwise each byte is one Latin-1 character
};

const Case kCases[] = {
    {"", "", true},
    {"box login: ", "box login: ", true},
    {"Willkommen auf der Box \xc3\xa4\r\n", u"Willkommen auf der Box \u00e4\r\n"_s, true},
    {"Willkommen auf der Box \xe4\r\n", u"Willkommen auf der Box \u00e4\r\n"_s, false},
    {"data \xff here", u"data \u00ff here"_s, false}, // a doubled 255 comes as one byte
    // One byte that is not UTF-8 makes the whole text Latin-1, valid sequences and all.
    {"\xc3\xa4 \xe4", u"\u00c3\u00a4 \u00e4"_s, false},
    {"cut \xe2\x82", u"cut \u00e2\u0082"_s, false},   // a sequence cut off at the end
    {"\xc0\xaf", u"\u00c0\u00af"_s, false},           // an overlong "/"
    {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"_s, false}, // a surrogate
    {"\xef\xbb\xbfhi", u"\ufeffhi"_s, true},          // a leading byte order mark stays
    {"\xf0\x9f\x93\xba", u"\U0001f4fa"_s, true},
    {"nul\0byte"s, QString("nul") + QChar(0) + QString("byte"), true},
};

TEST(ReceivedText, ValidUtf8AsUtf8AnythingElseAsLatin1)
{
    for (const Case &c : kCases) {
        const QString text = gui::ReceivedText(c.bytes);
        EXPECT_EQ(text, c.text) << c.bytes;
        // Nothing is lost: the same reading gives the bytes back.
        const QByteArray back = c.utf8 ? text.toUtf8() : text.toLatin1();
        EXPECT_EQ(back.toStdString(), c.bytes);
    }
}

} // namespace
