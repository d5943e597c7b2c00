// The program as a process: it comes up on the X server, and closing its
// window ends it with status 0, after a running handler and with an open
// telnet connection closed on the way.
#include "support/LoopbackHost.h"
#include "support/ModalBoxes.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace testsupport;

namespace {

// Passed verbatim to the x11_window driver, which looks the window up by its exact caption, so any
// change to the window's title must be repeated here; window_test checks the same string.
const QString kCaption = QStringLiteral("Vantry-OSD-Capture by Tarvik Linux64bit");

// exitCode stays -1 unless the driver exited normally, so a crash or a kill never reads as a
// status of 0.
struct Outcome {
    bool finished = false;
    int exitCode = -1;
    QString out;
};

// Runs a helper binary from DRIVER_DIR and blocks until it ends or 60 seconds pass; standard
// output is read only after that, so out holds everything it printed.
Outcome runDriver(const QString &name, const QStringList &args)
{
    QProcess driver;
    // What it says on stderr, a sanitizer's report say, shows with the test.
    driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    driver.start(QStringLiteral(DRIVER_DIR "/") + name, args);
    Outcome run;
    // A driver still running after the wait is killed; that leaves an abnormal exit status, which
    // the next assignment turns into -1.
    run.finished = driver.waitForFinished(60000);
    if (!run.finished)
        driver.kill();
    run.exitCode = driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
    run.out = QString::fromUtf8(driver.readAllStandardOutput());
    return run;
}

// Starts the real program with no arguments in a fresh temporary working directory, closes its
// window from outside, and expects a clean exit.
TEST(Program, ComesUpInPlaceAndEndsWithZeroWhenItsWindowIsClosed)
{
    Watchdog watchdog(150);
    QTemporaryDir workDir;
    ASSERT_TRUE(workDir.isValid());
    QProcess program;
    program.setWorkingDirectory(workDir.path());
    program.start(QStringLiteral(PROGRAM_PATH), {});
    ASSERT_TRUE(program.waitForStarted(10000));

    // Finds the program's window by its exact caption, then closes it as a
    // window manager's close button would.
    const Outcome closer =
        runDriver(QStringLiteral("x11_window"), {kCaption, QString::number(program.processId())});
    EXPECT_EQ(closer.exitCode, 0) << closer.out.toStdString();
    // The geometry the driver reports for the found window must match what window_test reads from
    // the form: 418,143, 757 wide and 679 high.
    EXPECT_TRUE(closer.out.contains("geometry 418 143 757 679\n")) << closer.out.toStdString();
    EXPECT_TRUE(closer.out.contains("accepts close 1\n")) << closer.out.toStdString();

    // If the program is still up 30 seconds after its window was closed, gdb is attached to print
    // every thread's stack before the kill, so a hang shows where it sits.
    const bool ended = program.waitForFinished(30000);
    if (!ended) {
        QProcess gdb;
        gdb.start("gdb", {"-p", QString::number(program.processId()), "-batch", "-ex",
                          "thread apply all bt"});
        gdb.waitForFinished(30000);
        std::fprintf(stderr, "%s\n", gdb.readAllStandardOutput().constData());
        program.kill();
    }
    // Read only once the process has ended or been killed, so the whole of what it wrote to stderr
    // is attached to each assertion below.
    const std::string said = program.readAllStandardError().toStdString();
    ASSERT_TRUE(ended) << "the program outlived its window; it said: " << said;
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << said;
    EXPECT_EQ(program.exitCode(), 0) << said;
    // A clean start and close writes nothing to standard output.
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

// A display number no X server of this machine holds.
QString AbsentDisplay()
{
    // Takes the first number from 1000 to 1999 with neither a socket under /tmp/.X11-unix nor a
    // /tmp/.X<n>-lock file; if :1000's socket exists and :1001 has neither, it returns ":1001".
    // Empty when every number is taken, which the caller asserts against.
    for (int n = 1000; n < 2000; ++n)
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
            !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            return QStringLiteral(":%1").arg(n);
    return {};
}

// Where the toolkit would abort for want of a display, the program says so in
// one line on standard error and ends with a status of its own; a display
// named only by -display is still taken.
TEST(StartUp, WithoutADisplayItSaysSoInOneLineAndEndsWithOne)
{
    Watchdog watchdog(150);
    // The suite's own display: it gives the one case that must come up, and shows that a bad
    // -display wins over a good DISPLAY.
    const QString display = qEnvironmentVariable("DISPLAY");
    ASSERT_FALSE(display.isEmpty());
    const QString absent = AbsentDisplay();
    ASSERT_FALSE(absent.isEmpty());
    struct Case {
        const char *what;
        // nullopt removes DISPLAY from the child's environment; an empty QString sets it to the
        // empty string, a separate case.
        std::optional<QString> displayVariable;
        QStringList args;
        QString named; // the display the line names; empty: none, or the window comes up
        bool comesUp;
    };
    const Case cases[] = {
        {"no DISPLAY", std::nullopt, {}, {}, false},
        {"an empty DISPLAY", QString(), {}, {}, false},
        {"a DISPLAY with no server", absent, {}, absent, false},
        {"-display with no server, a good DISPLAY", display, {"-display", absent}, absent, false},
        {"--display with no server", display, {"--display", absent}, absent, false},
        {"no DISPLAY, a good -display", std::nullopt, {"-display", display}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir workDir;
        ASSERT_TRUE(workDir.isValid());
        // Starts from the suite's environment but drops DISPLAY and QT_QPA_PLATFORM, so only the
        // case's own setting decides which display the program tries.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (c.displayVariable)
            env.insert(QStringLiteral("DISPLAY"), *c.displayVariable);
        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(workDir.path());
        program.start(QStringLiteral(PROGRAM_PATH), c.args);
        ASSERT_TRUE(program.waitForStarted(10000));
        // Only the case that comes up has a window to close; the others must end by themselves
        // within the 30-second wait.
        if (c.comesUp) {
            const Outcome closer = runDriver(QStringLiteral("x11_window"),
                                             {kCaption, QString::number(program.processId())});
            EXPECT_EQ(closer.exitCode, 0) << closer.out.toStdString();
        }
        const bool ended = program.waitForFinished(30000);
        if (!ended)
            program.kill();
        const QString said = QString::fromLocal8Bit(program.readAllStandardError());
        ASSERT_TRUE(ended) << said.toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << said.toStdString();
        EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
        if (c.comesUp) {
            EXPECT_EQ(program.exitCode(), 0) << said.toStdString();
            continue;
        }
        // Every failing case must end with status 1 and exactly this one line on stderr, nothing
        // before or after it.
        EXPECT_EQ(program.exitCode(), 1) << said.toStdString();
        const QString how = QStringLiteral(
            "; give one with the DISPLAY variable (such as DISPLAY=:0) or the -display option.\n");
        // An empty named picks the "none is set" wording; otherwise the display is quoted, e.g.
        // ":1001" for "a DISPLAY with no server". Both end with the shared hint.
        EXPECT_EQ(said.toStdString(),
                  (c.named.isEmpty()
                       ? QStringLiteral("Vantrycapture needs an X display, and none is set") + how
                       : QStringLiteral("Vantrycapture needs an X display, and \"%1\" cannot be "
                                        "opened")
                                 .arg(c.named) +
                             how)
                      .toStdString());
    }
}

TEST(StartUp, TheShownWindowHoldsTheKeyboardOnCapture)
{
    Watchdog watchdog(90);
    // The shutdown_scenarios driver runs the scenario named by its argument; its output is
    // compared whole, so the order of the lines is part of the check.
    const Outcome run = runDriver(QStringLiteral("shutdown_scenarios"), {"focus-at-start"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.toStdString(), "FormCreate ran before the first event: 1\n"
                                     "keyboard on: Button1\n"
                                     "event loop ended\n"
                                     "main block returned 0\n");
}

TEST(ShutDown, AHandlerRunningWhenTheWindowIsClosedFinishesFirst)
{
    Watchdog watchdog(90);
    // The handler's "handler finished" must come before "event loop ended": closing the window
    // does not cut the handler short.
    const Outcome run = runDriver(QStringLiteral("shutdown_scenarios"), {"close-during-handler"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.toStdString(), "window shown while the handler runs: 1\n"
                                     "handler finished\n"
                                     "event loop ended\n"
                                     "main block returned 0\n");
}

TEST(ShutDown, AnOpenTelnetConnectionIsClosedWhenTheWindowIsReleased)
{
    Watchdog watchdog(90);
    // The loopback host's address is handed to the driver as the telnet peer; the expected lines
    // show the peer still open after the loop ends and closed only once the window is released.
    LoopbackHost box;
    const Outcome run = runDriver(QStringLiteral("shutdown_scenarios"),
                                  {"telnet-open", QString::fromStdString(box.address())});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString();
    EXPECT_EQ(run.out.toStdString(), "connected; peer open before the close: 1\n"
                                     "event loop ended\n"
                                     "peer open when the loop ended: 1\n"
                                     "peer closed once the window was released: 1\n"
                                     "main block returned 0\n");
}

} // namespace
