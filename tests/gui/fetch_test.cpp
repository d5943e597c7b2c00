// The fetch half of a capture as the user meets it: which boxes come, in
// which order, and what is left on screen and on disk.
#include "unit1.h"

#include "support/Frames.h"
#include "support/FtpServer.h"
#include "support/LoopbackHost.h"
#include "support/ModalBoxes.h"
#include "support/MountNamespace.h"
#include "support/TelnetBox.h"

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

using namespace testsupport;

namespace {

const QString kNotFound = QStringLiteral("File not found!! FTP error or directory not writeable");

class Fetch : public testing::Test {
protected:
    Fetch()
    {
        QDir().mkpath(dir.path() + "/box/tmp");
        options.user = "root";
        options.password = "s3cret";
        options.home = (dir.path() + "/box").toStdString();
        form.show();
        form.Edit1->setText(QString::fromStdString(host.address()));
        form.Edit3->setText("s3cret");
        form.Label1->setText("Please Wait ....Working!!");
        form.Label1->setVisible(true);
        form.Memo1->setVisible(true);
    }

    void serveDump(const std::vector<std::uint8_t> &dump)
    {
        WriteFile(options.home + "/tmp/Scr.raw", dump);
    }

    // The working directory becomes a read-only file system, in a mount
    // namespace of this test process alone, so even root can write nothing
    // there and nothing outlives the test.
    void makeWorkingDirectoryReadOnly()
    {
        if (!EnterPrivateMountNamespace())
            GTEST_SKIP() << "needs a mount namespace of its own";
        const std::string work = (dir.path() + "/work").toStdString();
        QDir().mkpath(QString::fromStdString(work));
        ASSERT_EQ(::mount("tmpfs", work.c_str(), "tmpfs", 0, nullptr), 0);
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(work)));
        if (!oldDump.empty())
            WriteFile("Scr.raw", oldDump);
        if (danglingDump)
            ASSERT_EQ(::symlink("nowhere", "Scr.raw"), 0);
        ASSERT_EQ(::mount(nullptr, work.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }

    Watchdog watchdog{60};
    LoopbackHost host;
    ScopedWorkDir dir;
    FtpServerOptions options;
    std::vector<std::uint8_t> oldDump;
    bool danglingDump = false;
    TForm1 form;
};

TEST_F(Fetch, AWrongPasswordLeavesNoFileAndSaysSo)
{
    serveDump(MakeFrame());
    FtpServer ftp(host.address(), options);
    form.Edit3->setText("wrong");
    BoxAnswerer boxes;

    form.capture();

    EXPECT_EQ(boxes.texts(), QStringList{kNotFound});
    EXPECT_EQ(boxes.seen.at(0).title, "Vantry-Capture by Tarvik");
    EXPECT_EQ(form.Label1->text(), "Error!");
    EXPECT_TRUE(form.Label1->isVisible());
    EXPECT_TRUE(form.Memo1->isVisible());
    EXPECT_FALSE(QFile::exists("Scr.raw"));
}

TEST_F(Fetch, ABoxWithoutTheDumpLeavesAnEmptyFileTooShortToShow)
{
    FtpServer ftp(host.address(), options); // no tmp/Scr.raw on the box
    BoxAnswerer boxes;

    form.capture();

    EXPECT_EQ(boxes.texts(),
              QStringList{"The framebuffer dump Scr.raw holds 0 bytes; at least 1658859 are "
                          "needed for a 720 x 576 picture."});
    EXPECT_TRUE(QFile::exists("Scr.raw"));
    EXPECT_EQ(form.Label1->text(), "Error!");
    EXPECT_FALSE(Bit->HasPicture());
}

TEST_F(Fetch, AWorkingDirectoryThatTakesNoFileSaysErrorOnFtpFirst)
{
    serveDump(MakeFrame());
    makeWorkingDirectoryReadOnly();
    if (IsSkipped() || HasFatalFailure())
        return;
    FtpServer ftp(host.address(), options);
    BoxAnswerer boxes;

    form.capture();

    EXPECT_EQ(boxes.texts(), (QStringList{"error on ftp", kNotFound}));
    EXPECT_EQ(form.Label1->text(), "Error!");
}

TEST_F(Fetch, AnOldDumpThatCannotBeReplacedIsShownAfterErrorOnFtp)
{
    oldDump = MakeFrame();
    std::vector<std::uint8_t> newDump(oldDump.size(), 0x33);
    serveDump(newDump);
    makeWorkingDirectoryReadOnly();
    if (IsSkipped() || HasFatalFailure())
        return;
    FtpServer ftp(host.address(), options);
    BoxAnswerer boxes;

    form.capture();

    EXPECT_EQ(boxes.texts(), QStringList{"error on ftp"});
    ASSERT_FALSE(form.Image1->Picture().isNull());
    EXPECT_EQ(form.Image1->Picture().pixel(10, 20), FramePixel(oldDump, 10, 20));
    EXPECT_FALSE(form.Label1->isVisible());
}

// A dump that exists by name but cannot be opened, and cannot be removed or
// replaced either: the open error leaves the capture, out of the telnet
// event, to the exception box; the next capture still gets its events.
TEST_F(Fetch, AnErrorLeavingTheCaptureReachesTheBoxAndTheNextCaptureWorks)
{
    using Script = TelnetBox::Script;
    danglingDump = true;
    makeWorkingDirectoryReadOnly();
    if (IsSkipped() || HasFatalFailure())
        return;
    FtpServer ftp(host.address(), options);
    TelnetBox box(host.address(), {Script().Send("\r\nroot@box:~# ").WaitFor("Scr.raw\r\n"),
                                   Script().Send("second box login: ").WaitFor("root\r\n")});
    BoxAnswerer boxes([](const SeenBox &b) {
        return b.buttons.contains("Cancel") ? QStringLiteral("&OK") : b.buttons.value(0);
    });

    QTest::mouseClick(form.Button1, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() == 2; }, 20000));
    EXPECT_EQ(boxes.seen[0].text, "error on ftp");
    EXPECT_TRUE(boxes.seen[1].text.startsWith("Unable to open file \"Scr.raw\".\n\n"));
    EXPECT_EQ(boxes.seen[1].icon, QMessageBox::Critical);
    EXPECT_EQ(form.Label1->text(), "Please Wait ....Working!!");
    EXPECT_EQ(Start, "1");

    QTest::mouseClick(form.Button1, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return box.scriptDone(1); }));
    ASSERT_TRUE(WaitUntil([&] { return form.Memo1->Lines().size() >= 2; }));
    EXPECT_EQ(form.Memo1->Lines().value(1), "second box login: ");
    EXPECT_EQ(box.connection(1).received, "root\r\n");
}

} // namespace
