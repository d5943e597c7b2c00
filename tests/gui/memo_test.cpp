// The dialogue memo's lines: broken at line feeds only, carriage returns kept
// in the lines, whatever the text area makes of them on screen.
#include "gui/Memo.h"

#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Qt::StringLiterals;

struct Case {
    const char *name;
    std::vector<QString> items; // added one after the other
    QStringList lines;
};

const Case kCases[] = {
    {"LinesEndingInCrLf", {"Welcome\r\nbox login: "}, {"Welcome\r", "box login: "}},
    {"AnItemEndingInCrLfEndsInAnEmptyLine", {"Password: \r\n"}, {"Password: \r", ""}},
    {"ALoneCrStaysWithinItsLine",
     {"Loading 10%\rLoading 50%\rdone\r\n", "#"},
     {"Loading 10%\rLoading 50%\rdone\r", "", "#"}},
    {"OnlyCrs", {"\r\r", "\r"}, {"\r\r", "\r"}},
    {"EmptyItemsAreEmptyLines", {"", "", "x", ""}, {"", "", "x", ""}},
    // Other characters the text area would break at stay in their line too.
    {"ParagraphSeparator", {u"a\u2029b"_s}, {u"a\u2029b"_s}},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class MemoLines : public testing::TestWithParam<Case> {};

TEST_P(MemoLines, AreTheItemsBrokenAtLineFeeds)
{
    const Case &c = GetParam();
    gui::Memo memo;
    for (const QString &item : c.items)
        memo.Add(item);
    EXPECT_EQ(memo.Lines(), c.lines);

    // Drawn as one row of the text area a line, without its carriage returns.
    QStringList drawn;
    for (QTextBlock b = memo.document()->begin(); b.isValid(); b = b.next())
        drawn << b.text();
    QStringList expected = c.lines;
    for (QString &line : expected)
        line.remove(QLatin1Char('\r')).remove(QChar::ParagraphSeparator);
    EXPECT_EQ(drawn, expected);
}

INSTANTIATE_TEST_SUITE_P(Memo, MemoLines, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(Memo, ClearEmptiesItAndALineTheUserEditsReadsAsItStands)
{
    gui::Memo memo;
    memo.Add("old\r\n");
    memo.Clear();
    EXPECT_EQ(memo.Lines(), QStringList{});
    memo.Add("box login: \r\nPassword: \r");
    EXPECT_EQ(memo.Lines(), (QStringList{"box login: \r", "Password: \r"}));

    memo.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo));
    memo.moveCursor(QTextCursor::End);
    QTest::keyClicks(&memo, "x");
    EXPECT_EQ(memo.Lines(), (QStringList{"box login: \r", "Password: x"}));
}

} // namespace
