// The dialogue memo's lines: broken at line feeds only, carriage returns kept
// in the lines, whatever the text area makes of them on screen.
#include "gui/Memo.h"

#include "support/ModalBoxes.h"

#include <QCoreApplication>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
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

// What the memo must keep of what was added: the newest lines, as many as
// fit both bounds, each line counted with its break.
QStringList KeptOf(const QStringList &added)
{
    qint64 chars = 0;
    qsizetype first = added.size();
    while (first > 0 && added.size() - first < gui::Memo::kMaxLines &&
           chars + added[first - 1].size() + 1 <= gui::Memo::kMaxChars)
        chars += added[--first].size() + 1;
    return added.mid(first);
}

// What a login dialogue with a long message of the day sends, in reads of the
// size a network segment brings, lines cut between reads as they come.
std::vector<QString> LongLogin()
{
    QString all = QStringLiteral("\r\nDebian GNU/Linux 12 box ttyp0\r\n\r\nbox login: ");
    std::vector<QString> reads{QStringLiteral("connected to 127.0.0.5 on port 23"), all};
    all = QStringLiteral("root\r\nPassword: ");
    reads.push_back(all);
    QString motd = QStringLiteral("\r\nLinux box 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC x86_64\r\n");
    for (int i = 0; i < 600; ++i)
        motd += QStringLiteral("%1 The programs included with this system are free software; "
                               "see the files in /usr/share/doc.\r\n")
                    .arg(i, 4);
    motd += QStringLiteral("Last login: Tue Dec 15 09:12:44 2026 from 127.0.0.1\r\nroot@box:~# ");
    for (qsizetype at = 0; at < motd.size(); at += 1448)
        reads.push_back(motd.mid(at, 1448));
    return reads;
}

// Each added item as the lines the memo shows for it.
void AddTo(QStringList &added, const QString &item)
{
    added << item.split(QLatin1Char('\n'));
}

TEST(MemoBounds, KeepsALongLoginWholeAndOfMoreTheNewestLinesExactly)
{
    testsupport::Watchdog watchdog(120);
    struct Case {
        const char *what;
        std::vector<QString> items;
        QStringList lines; // expected; empty: KeptOf what was added
    };
    std::vector<Case> cases;
    {
        Case login{"a long login", LongLogin(), {}};
        for (const QString &item : login.items)
            AddTo(login.lines, item);
        ASSERT_GT(login.lines.size(), 600);
        cases.push_back(login);
    }
    {
        // More lines than the bound, in items of a hundred.
        Case many{"more lines than the bound", {}, {}};
        for (int item = 0; item < gui::Memo::kMaxLines / 100 + 30; ++item) {
            QString text;
            for (int line = 0; line < 100; ++line)
                text += QStringLiteral("line %1.%2\r\n").arg(item).arg(line);
            many.items.push_back(text);
        }
        cases.push_back(many);
    }
    {
        // More characters than the bound, in long lines that hold carriage
        // returns the memo does not draw but keeps.
        Case longLines{"more characters than the bound", {}, {}};
        for (int item = 0; item < 40; ++item)
            longLines.items.push_back(QStringLiteral("item %1 ").arg(item) +
                                      QString(30000, QLatin1Char('\r')) + QStringLiteral("\r\n") +
                                      QString(40000, QLatin1Char('a' + item % 26)));
        cases.push_back(longLines);
    }
    {
        // One item longer than the bound keeps its last part, its first line
        // cut to fit.
        QString text;
        for (int line = 0; text.size() < gui::Memo::kMaxChars * 3 / 2; ++line)
            text += QStringLiteral("%1 ").arg(line) + QString(200, QLatin1Char('.')) +
                    QStringLiteral("\r\n");
        Case one{"one item longer than the bound", {QStringLiteral("before"), text}, {}};
        AddTo(one.lines, text.right(gui::Memo::kMaxChars - 1));
        cases.push_back(one);
    }

    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        gui::Memo memo;
        QStringList added;
        for (const QString &item : c.items) {
            memo.Add(item);
            AddTo(added, item);
        }
        const QStringList expected = c.lines.isEmpty() ? KeptOf(added) : c.lines;
        const QStringList lines = memo.Lines();
        EXPECT_EQ(lines.size(), expected.size());
        EXPECT_TRUE(lines == expected);
        if (!lines.isEmpty() && !expected.isEmpty()) {
            EXPECT_EQ(lines.front().left(40).toStdString(),
                      expected.front().left(40).toStdString());
            EXPECT_EQ(lines.back().left(40).toStdString(), expected.back().left(40).toStdString());
        }
        EXPECT_EQ(memo.document()->blockCount(), expected.size());
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// The high-water mark of the process's resident memory, in bytes.
qint64 PeakResident()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// A box that sends text without end before any prompt, a read of 64 KiB at a
// time, the memo on screen and drawn as it comes.
TEST(MemoBounds, AFloodKeepsTheMemoryItTakesBounded)
{
    testsupport::Watchdog watchdog(200);
    struct Flood {
        const char *what;
        QString pattern;
        qint64 bytes;
    };
    const Flood floods[] = {
        {"blank CR LF lines", QStringLiteral("\r\n"), 4 << 20},
        {"bare line feeds", QStringLiteral("\n"), 4 << 20},
        {"80-character lines", QString(78, QLatin1Char('x')) + QStringLiteral("\r\n"), 4 << 20},
        // Laid out anew for each read, a line this long is slow to draw.
        {"one line with no end", QStringLiteral("y"), 3 << 19},
        {"carriage returns alone", QStringLiteral("\r"), 16 << 20},
    };
    // Memory the process may take on top of what it had before the first
    // flood. Kept whole, the first flood alone takes some 460 MB.
    constexpr qint64 kGrowthBound = qint64{64} << 20;

    gui::Memo memo;
    memo.resize(600, 400);
    memo.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo));
    memo.Add(QStringLiteral("warm-up\r\n"));
    QCoreApplication::processEvents();
    const qint64 before = PeakResident();
    ASSERT_GT(before, 0);

    for (const Flood &f : floods) {
        SCOPED_TRACE(f.what);
        memo.Clear();
        const QString read = f.pattern.repeated(65536 / f.pattern.size());
        for (qint64 sent = 0; sent < f.bytes; sent += read.size()) {
            memo.Add(read);
            QCoreApplication::processEvents();
        }
        const QStringList lines = memo.Lines();
        qint64 chars = 0;
        for (const QString &line : lines)
            chars += line.size() + 1;
        EXPECT_LE(lines.size(), gui::Memo::kMaxLines);
        EXPECT_LE(chars, gui::Memo::kMaxChars);
        // What stays is the newest: the end of the last read.
        EXPECT_EQ(lines.back(), read.split(QLatin1Char('\n')).back());
        // The address sanitizer holds freed memory back for a while.
        if (!kUnderAddressSanitizer)
            ASSERT_LT(PeakResident() - before, kGrowthBound)
                << "grew by " << (PeakResident() - before) / (1 << 20) << " MiB";
    }
    std::printf("peak memory grew by %lld MiB\n",
                static_cast<long long>((PeakResident() - before) >> 20));
}

} // namespace
