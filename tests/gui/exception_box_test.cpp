// The two boxes the program shows by itself: the message box and the
// exception box, their looks, and what their answers do within the process.
#include "unit1.h"

#include "gui/Application.h"
#include "gui/Dialogs.h"
#include "support/Frames.h"
#include "support/FtpServer.h"
#include "support/LoopbackHost.h"
#include "support/ModalBoxes.h"
#include "support/TelnetBox.h"
#include "sys/Errors.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace {

// Every box the program shows carries this caption, which the tests below check differs from the
// form's own window title.
const QString kTitle = QStringLiteral("Vantry-Capture by Tarvik");
// Appended after the message and a blank line in every exception box, so both the OK and the
// Cancel outcome are spelled out to the user.
const QString kTail = QStringLiteral(
    "Press Ok to ignore and risk data corruption.\nPress Cancel to kill the program.");

// A full stop is added only when the message does not already end in one, so "Already ends in
// one." keeps a single stop, while an empty message gets none and becomes just "\n\n" plus the
// tail; "%1" and "%2" pass through untouched rather than being filled in.
TEST(ExceptionBoxText, EndsTheMessageWithOneFullStopThenTheTwoChoices)
{
    const struct {
        const char *message, *text;
    } cases[] = {
        {"Unable to open file \"Scr.raw\"", "Unable to open file \"Scr.raw\".\n\n"},
        {"Already ends in one.", "Already ends in one.\n\n"},
        {"", "\n\n"},
        {"Odd %1 and %2 stay", "Odd %1 and %2 stay.\n\n"},
    };
    // The message is streamed with each failure so a broken case names itself.
    for (const auto &c : cases)
        EXPECT_EQ(gui::ExceptionBoxText(c.message), QString(c.text) + kTail) << c.message;
}

// Where the box stood and how it was modal, taken while it is open.
struct BoxPlace {
    // The frame geometry's centre, so the window decorations count towards where the box is judged
    // to stand.
    QPoint centre;
    // Starts as NonModal, so a box that was never seen fails the modality check instead of passing
    // by default.
    Qt::WindowModality modality = Qt::NonModal;
};

// Meant to be called from inside a chooser, while the box is open and is the active modal widget.
BoxPlace placeOfOpenBox()
{
    QWidget *box = QApplication::activeModalWidget();
    return {box->frameGeometry().center(), box->windowModality()};
}

void expectCentredAndModal(const BoxPlace &place)
{
    const QPoint screen = QGuiApplication::primaryScreen()->geometry().center();
    // A tolerance of 2 pixels (Manhattan) allows for rounding when halving odd widths or heights.
    EXPECT_LE((place.centre - screen).manhattanLength(), 2)
        << place.centre.x() << "," << place.centre.y();
    EXPECT_EQ(place.modality, Qt::ApplicationModal);
}

TEST(MessageBox, IsCaptionedWithTheTitleAndHasOneOkButton)
{
    Watchdog watchdog(60);
    TForm1 form;
    form.show();
    BoxPlace place;
    // The place is taken inside the chooser because the box is gone once its answer returns.
    BoxAnswerer answerer([&](const SeenBox &) {
        place = placeOfOpenBox();
        return QStringLiteral("&OK");
    });
    gui::ShowMessage(QStringLiteral("error on ftp"));

    ASSERT_EQ(answerer.seen.size(), 1u);
    const SeenBox &box = answerer.seen[0];
    EXPECT_EQ(box.title, kTitle);
    EXPECT_NE(box.title, form.windowTitle());
    EXPECT_EQ(box.text, "error on ftp");
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.buttons, QStringList{"&OK"});
    EXPECT_EQ(box.defaultButton, "&OK");
    expectCentredAndModal(place);
}

// The ways a user can dismiss an open box.
enum class Dismiss { Ok, Cancel, Escape, FrameClose };

// For Ok and Cancel the chooser returns the button text for BoxAnswerer to press; for Escape and
// FrameClose it dismisses the box itself and returns an empty string, so no button is pressed.
BoxAnswerer::Chooser dismissBy(Dismiss how)
{
    return [how](const SeenBox &) -> QString {
        QWidget *box = QApplication::activeModalWidget();
        switch (how) {
        case Dismiss::Ok:
            return QStringLiteral("&OK");
        case Dismiss::Cancel:
            return QStringLiteral("Cancel");
        case Dismiss::Escape:
            QTest::keyClick(box, Qt::Key_Escape);
            return {};
        case Dismiss::FrameClose:
            // The same request a window manager's close button delivers.
            box->windowHandle()->close();
            return {};
        }
        // Only reached for a value outside the four enumerators.
        return {};
    };
}

TEST(MessageBox, ReturnsHoweverItIsDismissed)
{
    Watchdog watchdog(60);
    // Cancel is left out because the message box has only the OK button.
    for (Dismiss how : {Dismiss::Ok, Dismiss::Escape, Dismiss::FrameClose}) {
        BoxAnswerer answerer(dismissBy(how));
        gui::ShowMessage(QStringLiteral("File not found!! FTP error or directory not writeable"));
        EXPECT_EQ(answerer.seen.size(), 1u) << int(how);
        // Whichever way it was dismissed, no modal widget may remain open after ShowMessage
        // returns.
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// ExceptionBox returns true only for OK; Cancel, Escape and closing the frame all return false.
TEST(ExceptionBox, OnlyOkGoesOn)
{
    Watchdog watchdog(60);
    const struct {
        Dismiss how;
        bool goesOn;
    } cases[] = {
        {Dismiss::Ok, true},
        {Dismiss::Cancel, false},
        {Dismiss::Escape, false},
        {Dismiss::FrameClose, false},
    };
    for (const auto &c : cases) {
        BoxAnswerer answerer(dismissBy(c.how));
        EXPECT_EQ(gui::ExceptionBox(QStringLiteral("Boom")), c.goesOn) << int(c.how);
        EXPECT_EQ(answerer.seen.size(), 1u);
    }
}

TEST(ExceptionBox, OkAbandonsTheHandlerAndLeavesTheWindowAsItWas)
{
    Watchdog watchdog(60);
    TForm1 form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 20000));
    BoxPlace place;
    BoxAnswerer answerer([&](const SeenBox &) {
        place = placeOfOpenBox();
        return QStringLiteral("&OK");
    });

    bool reachedPastTheThrow = false;
    // Stdout is captured because Guard writes the failure's text and a stack trace there, as
    // checked at the end.
    testing::internal::CaptureStdout();
    Application->Guard([&] {
        form.Label1->setText(QStringLiteral("Please Wait ....Working!!"));
        form.Label1->show();
        // The box text shows this error's message as "Unable to open file \"Scr.raw\"", which
        // ExceptionBoxText then ends with a full stop.
        throw sys::EFOpenError("Scr.raw");
        // Never runs: on OK, Guard abandons the rest of the handler, yet what it did before the
        // throw (the label's text and visibility) stays.
        reachedPastTheThrow = true;
        form.Label1->hide();
    });
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(reachedPastTheThrow);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.Label1->isVisible());
    EXPECT_EQ(form.Label1->text(), "Please Wait ....Working!!");

    ASSERT_EQ(answerer.seen.size(), 1u);
    const SeenBox &box = answerer.seen[0];
    EXPECT_EQ(box.title, kTitle);
    EXPECT_NE(box.title, form.windowTitle());
    EXPECT_EQ(box.text, "Unable to open file \"Scr.raw\".\n\n" + kTail);
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, (QStringList{"&OK", "Cancel"}));
    EXPECT_EQ(box.defaultButton, "&OK");
    expectCentredAndModal(place);

    EXPECT_NE(out.find("Unable to open file \"Scr.raw\""), std::string::npos) << out;
    EXPECT_NE(out.find("Stack trace"), std::string::npos) << out;

    // The event loop serves the next event as before.
    bool served = false;
    // A zero-delay timer that fires only if the event loop still runs normally after the box.
    QTimer::singleShot(0, [&] { served = true; });
    EXPECT_TRUE(WaitUntil([&] { return served; }));
}

// What only the process's end shows: exit statuses, and how far it got.
struct Scenario {
    // Passed to the driver as its argument and also used as the test's name.
    const char *name;
    int exitCode;
    // The number of "box: " caption lines the driver prints, one per box it showed.
    int boxes;
    std::vector<const char *> printed, notPrinted;
};

// Only the name is printed for a parameter, so gtest output stays short.
void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

class ExceptionOutcome : public testing::TestWithParam<Scenario> {};

// Each scenario runs in its own process, since Cancel or a second failure ends the whole program,
// and only its exit code and stdout tell what happened.
TEST_P(ExceptionOutcome, EndsAsTheBoxWasAnswered)
{
    Watchdog watchdog(90);
    const Scenario &s = GetParam();
    QProcess driver;
    // What it says on stderr, a sanitizer's report say, shows with the test.
    driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    driver.start(QStringLiteral(DRIVER_DIR "/exception_scenarios"), {QString(s.name)});
    ASSERT_TRUE(driver.waitForFinished(60000)) << "still running";
    const QString out = QString::fromUtf8(driver.readAllStandardOutput());
    SCOPED_TRACE(out.toStdString());
    EXPECT_EQ(driver.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(driver.exitCode(), s.exitCode);
    EXPECT_EQ(out.count(QStringLiteral("box: Vantry-Capture by Tarvik\n")), s.boxes);
    for (const char *line : s.printed)
        EXPECT_TRUE(out.contains(line)) << line;
    for (const char *line : s.notPrinted)
        EXPECT_FALSE(out.contains(line)) << line;
}

// Lines the driver prints only when a handler or the main block returns normally; their absence
// shows the process ended before that point.
const char *const kEndedAtOnce[] = {"handler returned", "main block returned"};

// In startup_ok, answering OK to a failed form creation makes the main block return 217, which
// becomes the exit code.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ExceptionOutcome,
    testing::Values(
        Scenario{
            "cancel", 0, 1, {"First failure", "Stack trace"}, {kEndedAtOnce[0], kEndedAtOnce[1]}},
        Scenario{
            "escape", 0, 1, {"First failure", "Stack trace"}, {kEndedAtOnce[0], kEndedAtOnce[1]}},
        Scenario{"frame_close", 0, 1, {"First failure"}, {kEndedAtOnce[0], kEndedAtOnce[1]}},
        // A second failure while the box waits ends the program without a second box.
        Scenario{"second",
                 0,
                 1,
                 {"First failure"},
                 {"Second failure", kEndedAtOnce[0], kEndedAtOnce[1]}},
        Scenario{"startup_ok",
                 217,
                 1,
                 {"form named during construction: 1", "Form creation failed", "Stack trace",
                  "form after construction failed: null", "main block returned 217"},
                 {}},
        Scenario{"startup_cancel", 0, 1, {"Form creation failed", "main block returned 0"}, {}},
        // Once the window has been closed a failure is only written down.
        Scenario{"terminating",
                 0,
                 0,
                 {"window shown after close: 1", "Failure while terminating", "Stack trace",
                  "main block returned 0"},
                 {}}),
    [](const testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

// The second failure comes out of a real telnet receive event, served by the
// open box's own loop: the shell prompt starts a capture whose fetched Scr.raw
// cannot be opened. The program ends there, before a second box or even a
// report.
TEST(ExceptionOutcome, ASecondFailureFromATelnetEventEndsTheProgramAtOnce)
{
    using Script = TelnetBox::Script;
    Watchdog watchdog(90);
    LoopbackHost host;
    const std::string dump = "cat /dev/fb/0 > /tmp/Scr.raw\r\n";
    // The script holds back the shell prompt until Proceed is called (or 30 s pass), then waits up
    // to 20 s for the dump command.
    TelnetBox box(host.address(),
                  {Script().Hold(30000).Send("\r\nroot@box:~# ").WaitFor(dump, 20000)});
    QTemporaryDir work, boxHome;
    QDir().mkpath(boxHome.path() + "/tmp");
    // The FTP server serves this frame as /tmp/Scr.raw, so the fetch itself succeeds and only the
    // open of the local copy fails.
    WriteFile((boxHome.path() + "/tmp/Scr.raw").toStdString(), MakeFrame());
    FtpServerOptions options;
    options.home = boxHome.path().toStdString();
    FtpServer ftp(host.address(), options);
    QProcess driver;
    driver.setWorkingDirectory(work.path());
    driver.start(QStringLiteral(DRIVER_DIR "/exception_scenarios"),
                 {QStringLiteral("second_from_telnet"), QString::fromStdString(host.address())});

    // The shell prompt goes out once the first box is open.
    QString out;
    // Stdout is read until a box caption appears, 30 s pass or the driver ends, so the prompt
    // arrives while the first box's loop is running.
    const QDeadlineTimer boxOpen(30000);
    while (!out.contains(QStringLiteral("box: ")) && !boxOpen.hasExpired() &&
           driver.state() != QProcess::NotRunning) {
        driver.waitForReadyRead(100);
        out += QString::fromUtf8(driver.readAllStandardOutput());
    }
    // Lets the script send the prompt, which starts the capture inside the open box's event loop.
    box.Proceed();
    ASSERT_TRUE(driver.waitForFinished(30000)) << "still running";
    out += QString::fromUtf8(driver.readAllStandardOutput());
    SCOPED_TRACE(out.toStdString());
    // The driver exits with 77 when it cannot get the mount namespace it needs, as the skip
    // message says.
    if (driver.exitCode() == 77)
        GTEST_SKIP() << "needs a mount namespace of its own";

    EXPECT_EQ(driver.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(driver.exitCode(), 0);
    EXPECT_EQ(out.count(QStringLiteral("box: Vantry-Capture by Tarvik\n")), 1);
    EXPECT_TRUE(out.contains("First failure"));
    // "Unable to open file" must be missing: the second failure ends the program before it is
    // reported or boxed.
    for (const char *line : {"Unable to open file", "handler returned", "main block returned"})
        EXPECT_FALSE(out.contains(line)) << line;
    // The receive event got as far as the capture: command, wait, close.
    const TelnetBox::Connection c = box.connection(0);
    // The capture got as far as sending the full dump command.
    EXPECT_EQ(c.received, dump);
    EXPECT_TRUE(c.closedByClient);
}

} // namespace
