#include "support/FloodingBox.h"
#include "support/Frames.h"
#include "support/FtpServer.h"
#include "support/LoopbackHost.h"
#include "support/ModalBoxes.h"
#include "support/MountNamespace.h"
#include "support/TelnetBox.h"
#include "support/UnansweringBox.h"
#include "unit1.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::TelnetBox;
using testsupport::WaitUntil;
using Script = TelnetBox::Script;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace Qt::StringLiterals;

const std::string kDump = "cat /dev/fb/0 > /tmp/Scr.raw\r\n";
// Stands for the "connected to" line in a table of memo lines.
const QString kConnectedLineMark = QStringLiteral("<connected>");
const QString kNoFile = QStringLiteral("File not found!! FTP error or directory not writeable");

// The capture writes and deletes Scr.raw where it runs: each test runs in a
// fresh directory of its own.
class InFreshDirectory {
public:
    InFreshDirectory() : previous_(QDir::currentPath())
    {
        EXPECT_TRUE(dir_.isValid());
        EXPECT_EQ(::chdir(QFile::encodeName(dir_.path()).constData()), 0);
    }
    ~InFreshDirectory() { (void)::chdir(QFile::encodeName(previous_).constData()); }

private:
    QString previous_;
    QTemporaryDir dir_;
};

class CaptureDialogue : public testing::Test {
protected:
    CaptureDialogue()
    {
        Start.clear();
        form.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form, 20000));
        // Never the stored address: only our own loopback box.
        form.Edit1->setText(QString::fromStdString(host.address()));
        form.Edit2->clear();
        QTest::keyClicks(form.Edit2, "root");
        form.Edit3->clear();
        QTest::keyClicks(form.Edit3, "secret");
    }

    void Capture() { QTest::mouseClick(form.Button1, Qt::LeftButton); }

    QString ConnectedLine() const
    {
        return "connected to " + QString::fromStdString(host.address()) + " on port 23";
    }

    // The memo's lines as it holds them, carriage returns included.
    QStringList MemoLines() const { return form.Memo1->Lines(); }

    static void Idle(int ms)
    {
        WaitUntil([] { return false; }, ms);
    }

    testsupport::Watchdog watchdog{60};
    testsupport::LoopbackHost host;
    InFreshDirectory directory;
    testsupport::BoxAnswerer answerer;
    TForm1 form;
};

TEST_F(CaptureDialogue, LogsInAndHasTheBoxDumpItsFramebuffer)
{
    TelnetBox box(host.address(),
                  {Script()
                       .Send("\xff\xfd\x01\xff\xfb\x03\xff\xfd\x18") // DO echo, WILL sga, DO ttype
                       .WaitBytes(6)
                       .Send("Welcome to the box\r\nbox login: ")
                       .WaitFor("root\r\n")
                       .Send("Password: ")
                       .WaitFor("secret\r\n")
                       .Send("\r\nroot@box:~# ")
                       .WaitFor(kDump)});
    Capture();
    EXPECT_TRUE(form.Label1->isVisible());
    EXPECT_EQ(form.Label1->text(), "Please Wait ....Working!!");
    EXPECT_TRUE(form.Memo1->isVisible());

    // No FTP server on this address: the fetch fails and says so.
    ASSERT_TRUE(WaitUntil([&] { return answerer.texts().contains(kNoFile); }, 15000));
    ASSERT_TRUE(WaitUntil([&] { return box.connection(0).ended; }));
    const auto c = box.connection(0);
    EXPECT_TRUE(c.faults.empty()) << c.faults.front();
    EXPECT_EQ(c.received, "\xff\xfb\x01\xff\xfc\x18"
                          "root\r\n"
                          "secret\r\n"s +
                              kDump);
    ASSERT_TRUE(c.closedByClient);
    const auto commandAt = c.ArrivalOf(kDump);
    ASSERT_TRUE(commandAt);
    const auto wait = c.closedAt - *commandAt;
    EXPECT_GE(wait, 950ms);
    EXPECT_LT(wait, 3s);

    // The read of only commands shows as an empty line.
    EXPECT_EQ(MemoLines(), (QStringList{ConnectedLine(), "", "Welcome to the box\r",
                                        "box login: ", "Password: ", "\r", "root@box:~# "}));
    EXPECT_EQ(Start, "1");
}

// A box that greets in Latin-1, redraws a line with lone CRs and sends a data
// byte 255 (doubled on the wire): each read shows as it came, and the prompts
// are still found in the bytes.
TEST_F(CaptureDialogue, ShowsTheBoxsTextWithoutLoss)
{
    TelnetBox box(host.address(), {Script()
                                       .Send("Willkommen auf der Box \xe4\r\nbox login: ")
                                       .WaitFor("root\r\n")
                                       .Send("Checking 10%\rChecking 100%\r\nPassword: ")
                                       .WaitFor("secret\r\n")
                                       .Send("\xff\xff\r\n")
                                       .Hold()
                                       .Send("Gr\xc3\xbc\xc3\x9f dich\r\n")});
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return MemoLines().size() == 7; }, 15000))
        << MemoLines().join("|").toStdString();
    box.Proceed();
    ASSERT_TRUE(
        WaitUntil([&] { return box.connection(0).scriptDone && MemoLines().size() == 9; }, 15000))
        << MemoLines().join("|").toStdString();
    EXPECT_EQ(MemoLines(),
              (QStringList{ConnectedLine(), u"Willkommen auf der Box \u00e4\r"_s,
                           "box login: ", "Checking 10%\rChecking 100%\r",
                           "Password: ", u"\u00ff\r"_s, "", u"Gr\u00fc\u00df dich\r"_s, ""}));
    EXPECT_EQ(box.connection(0).received, "root\r\nsecret\r\n");
}

TEST_F(CaptureDialogue, TheConnectLineShowsTheAddressFieldAsItIsThen)
{
    TelnetBox box(host.address(), {Script().Send("hello")});
    Capture();
    form.Edit1->setText("renamed");
    ASSERT_TRUE(WaitUntil([&] { return MemoLines().size() >= 2; }));
    EXPECT_EQ(MemoLines(), (QStringList{"connected to renamed on port 23", "hello"}));
}

TEST_F(CaptureDialogue, ARefusedConnectionIsToldAtOnceAndTheNextStartsClean)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        Capture();
        ASSERT_TRUE(WaitUntil([&] { return form.Label1->text() == "Error!"; }));
        Idle(200);
        EXPECT_EQ(MemoLines(), QStringList{"Error on connect: connection refused"});
        EXPECT_TRUE(form.Label1->isVisible());
        EXPECT_GE(form.Label1->width(), form.Label1->sizeHint().width());
    }

    // Nothing of the refusals leads the new text: a prompt at its first byte
    // still begins it, and is not answered.
    TelnetBox box(host.address(), {Script().Send("login: ").Hold()});
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return MemoLines().size() == 2; }));
    Idle(200);
    EXPECT_EQ(MemoLines(), (QStringList{ConnectedLine(), "login: "}));
    EXPECT_EQ(form.Label1->text(), "Please Wait ....Working!!");
    box.Proceed();
    EXPECT_EQ(box.connection(0).received, "");
}

// A dialogue that ends before the dump command went out: the reason comes on
// a line of its own, at once, and the status line reads "Error!".
struct EndingCase {
    const char *name;
    Script script;
    std::string sent;    // what the box received meanwhile
    QStringList memoEnd; // the memo's last lines
};

const EndingCase kEndingCases[] = {
    {"WrongPasswordThenTheBoxHangsUp",
     Script()
         .Send("box login: ")
         .WaitFor("root\r\n")
         .Send("Password: ")
         .WaitFor("secret\r\n")
         .Send("\r\nLogin incorrect\r\nbox login: ")
         .WaitFor("root\r\n")
         .Send("Password: ")
         .WaitFor("secret\r\n")
         .Send("\r\nLogin incorrect\r\n")
         .Close(),
     "root\r\nsecret\r\nroot\r\nsecret\r\n",
     {"Login incorrect\r", "", "The box closed the connection."}},
    {"TooManyConnections",
     Script().Send("Too many connections\r\n").Close(),
     "",
     {kConnectedLineMark, "Too many connections\r", "", "The box closed the connection."}},
    {"ResetInMidDialogue",
     Script().Send("box login: ").WaitFor("root\r\n").Reset(),
     "root\r\n",
     {"box login: ", "Get error [104]: Connection reset by peer"}},
};

void PrintTo(const EndingCase &c, std::ostream *os)
{
    *os << c.name;
}

class Endings : public CaptureDialogue, public testing::WithParamInterface<EndingCase> {};

TEST_P(Endings, AreToldAtOnce)
{
    const EndingCase &e = GetParam();
    TelnetBox box(host.address(), {e.script});
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return form.Label1->text() == "Error!"; }))
        << MemoLines().join("|").toStdString();
    Idle(200);
    QStringList expected = e.memoEnd;
    expected.replaceInStrings(kConnectedLineMark, ConnectedLine());
    EXPECT_EQ(MemoLines().mid(MemoLines().size() - expected.size()), expected)
        << MemoLines().join("|").toStdString();
    EXPECT_EQ(MemoLines().count("The box closed the connection."),
              expected.contains("The box closed the connection.") ? 1 : 0);
    EXPECT_EQ(box.connection(0).received, e.sent);
    EXPECT_TRUE(box.connection(0).scriptDone);
    EXPECT_TRUE(answerer.seen.empty());
    EXPECT_EQ(Start, "");
}

INSTANTIATE_TEST_SUITE_P(CaptureDialogue, Endings, testing::ValuesIn(kEndingCases),
                         [](const testing::TestParamInfo<EndingCase> &info) {
                             return info.param.name;
                         });

// "127.0.0.N " with a stray blank is a name. The look-up must not leave the
// machine: in a mount namespace of this test alone, the resolver is sent to
// 127.0.0.1, where nothing answers.
TEST_F(CaptureDialogue, ANameThatCannotBeLookedUpIsToldAtOnce)
{
    if (!testsupport::EnterPrivateMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own";
    QTemporaryDir etc;
    const std::string resolver = (etc.path() + "/resolv.conf").toStdString();
    std::ofstream(resolver) << "nameserver 127.0.0.1\n";
    ASSERT_EQ(::mount(resolver.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);

    TelnetBox box(host.address(), {Script().Send("box login: ")});
    form.Edit1->setText(QString::fromStdString(host.address() + " "));
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return form.Label1->text() == "Error!"; }));
    Idle(200);
    EXPECT_EQ(MemoLines(), QStringList{"Error on connect: Name or service not known"});
    EXPECT_EQ(box.accepted(), 0u);
}

// Only the dialogue that is running is told of its end: not one that a new
// "Capture" has let go, whether its refusal or its close was still to be
// told, and not one past the dump command.
TEST_F(CaptureDialogue, AnEndIsToldOnlyForTheDialogueItEnds)
{
    testsupport::LoopbackHost boxHost;
    TelnetBox box(boxHost.address(),
                  {Script().Send("first box login: ").Hold().Close(),
                   Script().Hold().Send("# ").Hold().Close(),
                   Script().Send("third box login: ").WaitFor("root\r\n").Close()});
    // A refusal not yet told.
    Capture();
    form.Edit1->setText(QString::fromStdString(boxHost.address()));
    // A close not yet read.
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return MemoLines().size() == 2; }));
    box.Proceed();
    for (int i = 0; i < 1000 && !box.connection(0).ended; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(box.connection(0).ended);
    std::this_thread::sleep_for(50ms);
    // Past the dump command, as though the shell prompt had come.
    Capture();
    const QString connected =
        "connected to " + QString::fromStdString(boxHost.address()) + " on port 23";
    ASSERT_TRUE(WaitUntil([&] { return MemoLines() == QStringList{connected}; }));
    Start = "1";
    box.Proceed();
    ASSERT_TRUE(WaitUntil([&] { return MemoLines().size() == 2; }));
    box.Proceed();
    ASSERT_TRUE(WaitUntil([&] { return box.connection(1).ended; }));
    Idle(300);
    EXPECT_EQ(MemoLines(), (QStringList{connected, "# "}));
    EXPECT_EQ(form.Label1->text(), "Please Wait ....Working!!");
    EXPECT_EQ(box.connection(1).received, "");

    // The one that is running is told.
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return form.Label1->text() == "Error!"; }));
    Idle(200);
    EXPECT_EQ(MemoLines(),
              (QStringList{connected, "third box login: ", "The box closed the connection."}));
    EXPECT_EQ(box.connection(2).received, "root\r\n");
}

TEST_F(CaptureDialogue, ACaptureInMidDialogueStartsAfresh)
{
    TelnetBox box(host.address(),
                  {Script().Send("box login: ").WaitFor("root\r\n").Hold().Send("Password: "),
                   Script().Send("second box login: ").WaitFor("root\r\n")});
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return box.connection(0).received == "root\r\n"; }));
    // The old box's password prompt goes out while no event is served, so it
    // waits, unread, in the socket when the second click comes.
    box.Proceed();
    for (int i = 0; i < 1000 && !box.scriptDone(0); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(box.connection(0).scriptDone);
    std::this_thread::sleep_for(50ms);
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return box.connection(1).scriptDone; }));
    Idle(200);

    EXPECT_EQ(MemoLines(), (QStringList{ConnectedLine(), "second box login: "}));
    const auto old = box.connection(0);
    EXPECT_TRUE(old.ended);
    EXPECT_TRUE(old.closedByClient);
    EXPECT_EQ(old.received, "root\r\n");
    EXPECT_EQ(box.connection(1).received, "root\r\n");
}

TEST_F(CaptureDialogue, TextAfterTheShellPromptIsOnlyShown)
{
    TelnetBox box(host.address(), {Script().Hold().Send("box login: Password: #")});
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return MemoLines().size() == 1; }));
    Start = "1"; // as though the shell prompt had come
    box.Proceed();
    ASSERT_TRUE(WaitUntil([&] { return MemoLines().size() == 2; }));
    Idle(200);
    EXPECT_EQ(MemoLines(), (QStringList{ConnectedLine(), "box login: Password: #"}));
    EXPECT_EQ(box.connection(0).received, "");
    EXPECT_TRUE(answerer.seen.empty());
}

// The address, the user name and the password are read when each is used: a
// change made while the dialogue runs reaches the telnet answers and the fetch,
// which goes to an FTP server on another address than the telnet box.
TEST_F(CaptureDialogue, TheEntriesAreReadAgainWhenTheyAreUsed)
{
    testsupport::LoopbackHost ftpHost;
    QTemporaryDir boxHome;
    ASSERT_TRUE(QDir().mkpath(boxHome.path() + "/tmp"));
    const std::vector<std::uint8_t> frame = testsupport::MakeFrame();
    testsupport::WriteFile((boxHome.path() + "/tmp/Scr.raw").toStdString(), frame);
    testsupport::FtpServerOptions options;
    options.user = "admin";
    options.password = "n3w";
    options.home = boxHome.path().toStdString();
    testsupport::FtpServer ftp(ftpHost.address(), options);
    TelnetBox box(host.address(), {Script()
                                       .Hold()
                                       .Send("box login: ")
                                       .WaitFor("admin\r\n")
                                       .Send("Password: ")
                                       .WaitFor("n3w\r\n")
                                       .Send("\r\nroot@box:~# ")
                                       .WaitFor(kDump)});

    Capture();
    ASSERT_TRUE(WaitUntil([&] { return MemoLines() == QStringList{ConnectedLine()}; }));
    // After the connection stands and before the first prompt.
    form.Edit1->setText(QString::fromStdString(ftpHost.address()));
    form.Edit2->setText("admin");
    form.Edit3->setText("n3w");
    box.Proceed();

    // Until the picture, a box, or the telnet box gives up on an answer.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !form.Image1->Picture().isNull() || !answerer.seen.empty() ||
                   !box.connection(0).faults.empty();
        },
        45000));
    EXPECT_TRUE(box.connection(0).faults.empty()) << box.connection(0).faults.front();
    EXPECT_TRUE(answerer.seen.empty()) << answerer.texts().join(" | ").toStdString();
    EXPECT_FALSE(form.Image1->Picture().isNull());
    EXPECT_EQ(box.connection(0).received, "admin\r\nn3w\r\n" + kDump);
    const std::vector<std::string> commands = ftp.commands();
    std::string log;
    for (const std::string &c : commands)
        log += c + " | ";
    for (const char *command : {"USER admin", "PASS n3w", "RETR /tmp/Scr.raw"})
        EXPECT_TRUE(std::find(commands.begin(), commands.end(), command) != commands.end())
            << command << " not among: " << log;
    EXPECT_EQ(testsupport::ReadFile("Scr.raw"), frame);
}

// A box whose listening socket never takes the connection in: the attempt
// stays pending, the window keeps working, and the next click starts over.
TEST_F(CaptureDialogue, ABoxThatNeverAcceptsLeavesTheWindowWorkingUntilTheNextCapture)
{
    testsupport::UnansweringBox unanswering(host.address());
    testsupport::LoopbackHost nextHost;
    TelnetBox box(nextHost.address(), {Script()
                                           .Send("box login: ")
                                           .WaitFor("root\r\n")
                                           .Send("Password: ")
                                           .WaitFor("secret\r\n")
                                           .Send("\r\nroot@box:~# ")
                                           .WaitFor(kDump)});
    QElapsedTimer clock;
    clock.start();
    Capture();
    EXPECT_LT(clock.elapsed(), 2000) << "the click waited for the connection";

    // Past the kernel's first two retries of the attempt (after 1 s and 3 s),
    // events are served on time and the user can type.
    qint64 last = clock.elapsed();
    qint64 longestGap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    ticker.start(50);
    Idle(2000);
    form.Edit1->selectAll();
    QTest::keyClicks(form.Edit1, QString::fromStdString(nextHost.address()));
    Idle(1500);
    ticker.stop();
    EXPECT_LT(longestGap, 1000);
    EXPECT_EQ(form.Edit1->text(), QString::fromStdString(nextHost.address()));
    EXPECT_TRUE(form.Label1->isVisible());
    EXPECT_EQ(form.Label1->text(), "Please Wait ....Working!!");
    EXPECT_TRUE(form.Memo1->isVisible());
    EXPECT_EQ(MemoLines(), QStringList{});

    // The abandoned attempt leaves nothing behind: no text leads the new dialogue.
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return answerer.texts().contains(kNoFile); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return box.connection(0).ended; }));
    EXPECT_EQ(box.connection(0).received, "root\r\nsecret\r\n" + kDump);
    EXPECT_EQ(
        MemoLines(),
        (QStringList{"connected to " + QString::fromStdString(nextHost.address()) + " on port 23",
                     "box login: ", "Password: ", "\r", "root@box:~# "}));
}

// A box that floods option requests and never reads: past the bound the
// client reads no more, so the box stalls while the window goes on answering,
// and a new "Capture" starts a fresh connection.
TEST_F(CaptureDialogue, AFloodingBoxStallsAndTheNextCaptureStartsAfresh)
{
    testsupport::FloodingBox box(host.address());
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longestGap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    ticker.start(50);
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return box.Stalled() || box.FloodSent(); }, 30000));
    ticker.stop();
    EXPECT_TRUE(box.Stalled());
    EXPECT_FALSE(box.FloodSent()) << "all " << box.BytesSent() << " bytes went out unhindered";
    EXPECT_LE(form.telnet1->Queued(), net::TelnetClient::kQueueBound + 65536);
    EXPECT_LT(longestGap, 1000);

    Capture();
    ASSERT_TRUE(WaitUntil([&] { return box.Accepted() == 2 && box.FirstClosed(); }));
    ASSERT_TRUE(WaitUntil([&] { return MemoLines() == QStringList{ConnectedLine()}; }));
    Idle(200);
    EXPECT_EQ(MemoLines(), QStringList{ConnectedLine()});
    EXPECT_EQ(form.Label1->text(), "Please Wait ....Working!!");
}

TEST_F(CaptureDialogue, ACaptureAfterAFailedFetchReplacesErrorWithPleaseWait)
{
    TelnetBox box(host.address(), {Script().Send("\r\nroot@box:~# ").WaitFor(kDump)});
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return form.Label1->text() == "Error!"; }, 20000));
    EXPECT_EQ(answerer.texts(), QStringList{kNoFile});

    Capture();
    EXPECT_TRUE(form.Label1->isVisible());
    EXPECT_EQ(form.Label1->text(), "Please Wait ....Working!!");
    // Sized to the new text, not left at the width of "Error!".
    EXPECT_GE(form.Label1->width(), form.Label1->sizeHint().width());
}

// A line break in an entry would make the rest of it a line of its own, to
// the box's shell and to the FTP server alike. The click is refused, naming
// the entry, and the window stays as it was; without the line break, the
// same blanks and other characters go as typed.
struct LineBreakCase {
    const char *name;
    int entry; // 1 BoxIP, 2 User, 3 Password
    const char *lineBreak;
};

const LineBreakCase kLineBreakCases[] = {
    {"BoxIPWithCr", 1, "\r"}, {"BoxIPWithLf", 1, "\n"},    {"UserWithCr", 2, "\r"},
    {"UserWithLf", 2, "\n"},  {"PasswordWithCr", 3, "\r"}, {"PasswordWithLf", 3, "\n"},
};

void PrintTo(const LineBreakCase &c, std::ostream *os)
{
    *os << c.name;
}

class LineBreaks : public CaptureDialogue, public testing::WithParamInterface<LineBreakCase> {};

TEST_P(LineBreaks, AreRefusedAtTheClick)
{
    const LineBreakCase &c = GetParam();
    const QString user = u" ro ot\t"_s;
    const QString password = u"p w#\u00e4 "_s;
    form.Edit2->setText(user);
    form.Edit3->setText(password);
    QLineEdit *const entries[] = {form.Edit1, form.Edit2, form.Edit3};
    const char *const labels[] = {"BoxIP", "User", "Password"};
    QLineEdit *const entry = entries[c.entry - 1];
    const QString asTyped = entry->text();
    TelnetBox box(
        host.address(),
        {Script().Send("box login: ").WaitFor("\r\n").Send("Password: ").WaitFor("\r\n")});

    entry->setText(asTyped + QString::fromLatin1(c.lineBreak) + "DELE /tmp/Scr.raw");
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return !answerer.seen.empty(); }));
    EXPECT_EQ(answerer.texts(),
              QStringList{QStringLiteral("The entry \"%1\" holds a line break (CR "
                                         "or LF). Remove it and press Capture again.")
                              .arg(labels[c.entry - 1])});
    Idle(300);
    EXPECT_EQ(box.accepted(), 0u);
    EXPECT_FALSE(form.Memo1->isVisible());
    EXPECT_FALSE(form.Label1->isVisible());
    EXPECT_EQ(MemoLines(), QStringList{});

    entry->setText(asTyped);
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return box.scriptDone(0); }));
    EXPECT_EQ(box.connection(0).received,
              (user + "\r\n" + password + "\r\n").toUtf8().toStdString());
    EXPECT_EQ(answerer.seen.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(CaptureDialogue, LineBreaks, testing::ValuesIn(kLineBreakCases),
                         [](const testing::TestParamInfo<LineBreakCase> &info) {
                             return info.param.name;
                         });

// An entry that gains a line break after the click: its answer is left out,
// the memo says so, and the dialogue goes on.
TEST_F(CaptureDialogue, AnAnswerWhoseEntryGainedALineBreakIsNotSent)
{
    TelnetBox box(host.address(), {Script()
                                       .Hold()
                                       .Send("box login: Password: ")
                                       .Hold()
                                       .Send("box login: Password: ")
                                       .WaitFor("secret\r\n")});
    Capture();
    ASSERT_TRUE(WaitUntil([&] { return MemoLines() == QStringList{ConnectedLine()}; }));
    form.Edit2->setText("ro\not");
    form.Edit3->setText("pw\r\nDELE /tmp/Scr.raw");
    box.Proceed();
    ASSERT_TRUE(WaitUntil([&] { return MemoLines().size() == 4; }));
    Idle(200);
    EXPECT_EQ(
        MemoLines(),
        (QStringList{ConnectedLine(), "box login: Password: ",
                     "The entry \"User\" holds a line break (CR or LF); it was not sent.",
                     "The entry \"Password\" holds a line break (CR or LF); it was not sent."}));
    EXPECT_EQ(box.connection(0).received, "");

    form.Edit2->setText("root");
    form.Edit3->setText("secret");
    box.Proceed();
    ASSERT_TRUE(WaitUntil([&] { return box.scriptDone(0); }));
    EXPECT_EQ(box.connection(0).received, "root\r\nsecret\r\n");
    EXPECT_EQ(form.Label1->text(), "Please Wait ....Working!!");
    EXPECT_TRUE(answerer.seen.empty());
}

// Each read of the box is sent on its own, once the window has shown the one
// before.
struct PromptCase {
    const char *name;
    std::vector<std::string> reads;
    std::string answers; // what the box receives, all of it
    bool dumps;          // the dialogue ends with the fetch
};

const PromptCase kPromptCases[] = {
    {"LoginSplitBetweenReads", {"box log", "in: "}, "", false},
    {"CapitalLogin", {"box Login: "}, "", false},
    {"PasswordThroughWord", {"Password: "}, "secret\r\n", false},
    {"PromptAtTheFirstByte", {"login: ", "login: login: ", "word: "}, "", false},
    {"LoginAndPasswordInOneRead", {"box login: Password: "}, "root\r\nsecret\r\n", false},
    {"EveryPromptAnsweredAgain",
     {"box login: ", "Password: ", "\r\nLogin incorrect\r\nbox login: ", "Password: "},
     "root\r\nsecret\r\nroot\r\nsecret\r\n",
     false},
    {"ShellPromptAsAReadOfItsOwn", {"# "}, "", false},
    {"BannerWithHashEndsTheDialogue", {"Welcome to box #1\r\n"}, kDump, true},
    {"AllThreePromptsInOneRead",
     {"box login: Password: root@box:~# "},
     "root\r\nsecret\r\n" + kDump,
     true},
};

void PrintTo(const PromptCase &c, std::ostream *os)
{
    *os << c.name;
}

class Prompts : public CaptureDialogue, public testing::WithParamInterface<PromptCase> {};

TEST_P(Prompts, AnsweredAsTheRuleSays)
{
    const PromptCase &p = GetParam();
    Script script;
    for (const std::string &read : p.reads)
        script.Hold().Send(read);
    TelnetBox box(host.address(), {script});
    Capture();
    // Every read is one memo entry.
    QString shown = ConnectedLine();
    ASSERT_TRUE(WaitUntil([&] { return MemoLines().join("\n") == shown; }));
    for (const std::string &read : p.reads) {
        shown += "\n" + QString::fromStdString(read);
        box.Proceed();
        ASSERT_TRUE(WaitUntil([&] { return MemoLines().join("\n") == shown; }, 15000))
            << MemoLines().join("|").toStdString();
    }
    ASSERT_TRUE(WaitUntil([&] { return box.connection(0).scriptDone; }));
    if (p.dumps) {
        ASSERT_TRUE(WaitUntil([&] { return answerer.texts().contains(kNoFile); }, 15000));
        ASSERT_TRUE(WaitUntil([&] { return box.connection(0).ended; }));
        EXPECT_TRUE(box.connection(0).closedByClient);
    } else {
        Idle(400);
        EXPECT_FALSE(box.connection(0).ended) << "the dialogue stays open";
        EXPECT_TRUE(answerer.seen.empty());
    }
    EXPECT_EQ(box.connection(0).received, p.answers);
    EXPECT_EQ(Start, p.dumps ? "1" : "");
}

INSTANTIATE_TEST_SUITE_P(CaptureDialogue, Prompts, testing::ValuesIn(kPromptCases),
                         [](const testing::TestParamInfo<PromptCase> &info) {
                             return info.param.name;
                         });

} // namespace
