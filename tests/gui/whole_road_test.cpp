// The whole road: click, telnet dialogue, FTP fetch, decode, display, save.
#include "support/ModalBoxes.h"
#include "support/WholeRoad.h"

#include <QProcess>

#include <gtest/gtest.h>

TEST(WholeRoad, FromTheClickToTheSavedFile) { testsupport::DriveWholeRoad(24); }

// The same road on a screen of 16 bits a pixel, served by an X server of the
// test's own, in a child process that only knows that screen.
TEST(WholeRoad, OnASixteenBitScreen)
{
    testsupport::Watchdog watchdog(150);
    QProcess xserver;
    xserver.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x16"});
    ASSERT_TRUE(xserver.waitForStarted(10000));
    QByteArray number;
    while (!number.contains('\n') && xserver.waitForReadyRead(30000))
        number += xserver.readAllStandardOutput();
    ASSERT_FALSE(number.trimmed().isEmpty()) << "Xvfb gave no display number";

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", ":" + QString::fromLatin1(number.trimmed()));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(DRIVER_DIR "/whole_road_16", {});
    ASSERT_TRUE(child.waitForStarted(10000));
    const bool finished = child.waitForFinished(120000);
    const QByteArray output = child.readAll();
    xserver.terminate();
    xserver.waitForFinished(5000);
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
}
