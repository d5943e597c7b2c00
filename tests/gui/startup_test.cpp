// The program as a process: it comes up on the X server, and closing its
// window ends it with status 0, after a running handler and with an open
// telnet connection closed on the way.
#include "support/LoopbackHost.h"
#include "support/ModalBoxes.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

const QString kCaption = QStringLiteral("Vantry-OSD-Capture by Tarvik Linux64bit");

struct Outcome {
    bool finished = false;
    int exitCode = -1;
    QString out;
};

Outcome runDriver(const QString &name, const QStringList &args)
{
    QProcess driver;
    // What it says on stderr, a sanitizer's report say, shows with the test.
    driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    driver.start(QStringLiteral(DRIVER_DIR "/") + name, args);
    Outcome run;
    run.finished = driver.waitForFinished(60000);
    if (!run.finished)
        driver.kill();
    run.exitCode = driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
    run.out = QString::fromUtf8(driver.readAllStandardOutput());
    return run;
}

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
    EXPECT_TRUE(closer.out.contains("geometry 418 143 757 679\n")) << closer.out.toStdString();
    EXPECT_TRUE(closer.out.contains("accepts close 1\n")) << closer.out.toStdString();

    const bool ended = program.waitForFinished(30000);
    if (!ended) {
        QProcess gdb;
        gdb.start("gdb", {"-p", QString::number(program.processId()), "-batch", "-ex",
                          "thread apply all bt"});
        gdb.waitForFinished(30000);
        std::fprintf(stderr, "%s\n", gdb.readAllStandardOutput().constData());
        program.kill();
    }
    const std::string said = program.readAllStandardError().toStdString();
    ASSERT_TRUE(ended) << "the program outlived its window; it said: " << said;
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << said;
    EXPECT_EQ(program.exitCode(), 0) << said;
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

TEST(StartUp, TheShownWindowHoldsTheKeyboardOnCapture)
{
    Watchdog watchdog(90);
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
