// The fetch half of a capture as the user meets it: which boxes come, in
// which order, and what is left on screen and on disk.
#include "unit1.h"

#include "support/FakeFtpServer.h"
#include "support/FileRights.h"
#include "support/Frames.h"
#include "support/FtpServer.h"
#include "support/LoopbackHost.h"
#include "support/ModalBoxes.h"
#include "support/MountNamespace.h"
#include "support/TelnetBox.h"

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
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
        showWorkingScreen();
    }

    ~Fetch() override
    {
        // Let the test's folder go again.
        if (!undeletable.empty())
            SetImmutable(undeletable, false);
    }

    // As the telnet dialogue leaves the window when it starts the capture.
    void showWorkingScreen()
    {
        form.Label1->setText("Please Wait ....Working!!");
        form.Label1->setVisible(true);
        form.Memo1->setVisible(true);
    }

    void serveDump(const std::vector<std::uint8_t> &dump)
    {
        WriteFile(options.home + "/tmp/Scr.raw", dump);
    }

    // The working directory becomes a fresh file system, in a mount namespace
    // of this test process alone, so that nothing outlives the test. `fill`
    // puts what it should hold there; then it is made read-only, so even root
    // can neither remove nor create anything there.
    void makeWorkingDirectoryReadOnly(const std::function<void()> &fill = {},
                                      const QString &name = "work")
    {
        const std::string work = enterFreshDirectory(name);
        if (work.empty())
            return;
        if (fill)
            fill();
        ASSERT_EQ(::mount(nullptr, work.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }

    // The same, but the folder is made immutable instead: its entries can
    // be neither removed nor added, while its files can still be written.
    void makeWorkingDirectoryUndeletable(const std::function<void()> &fill)
    {
        const std::string work = enterFreshDirectory("work");
        if (work.empty())
            return;
        fill();
        if (!SetImmutable(work, true))
            GTEST_SKIP() << "this kernel's tmpfs takes no immutable folder";
        undeletable = work;
    }

    std::string enterFreshDirectory(const QString &name)
    {
        if (!EnterPrivateMountNamespace()) {
            skipWithoutNamespace();
            return {};
        }
        const std::string work = (dir.path() + "/" + name).toStdString();
        QDir().mkpath(QString::fromStdString(work));
        EXPECT_EQ(::mount("tmpfs", work.c_str(), "tmpfs", 0, nullptr), 0);
        EXPECT_TRUE(QDir::setCurrent(QString::fromStdString(work)));
        return work;
    }

    void skipWithoutNamespace() { GTEST_SKIP() << "needs a mount namespace of its own"; }

    // Nothing shown, nothing painted: the capture ended in its error.
    void expectNoPicture()
    {
        EXPECT_EQ(form.Label1->text(), "Error!");
        EXPECT_TRUE(form.Label1->isVisible());
        EXPECT_TRUE(form.Memo1->isVisible());
        EXPECT_TRUE(form.Image1->Picture().isNull());
        EXPECT_FALSE(Bit->HasPicture());
    }

    Watchdog watchdog{60};
    LoopbackHost host;
    ScopedWorkDir dir;
    FtpServerOptions options;
    std::string undeletable;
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
    if (IsSkipped() || HasFailure())
        return;
    FtpServer ftp(host.address(), options);
    BoxAnswerer boxes;

    form.capture();

    EXPECT_EQ(boxes.texts(), (QStringList{"error on ftp", kNotFound}));
    EXPECT_EQ(form.Label1->text(), "Error!");
}

// An old Scr.raw that the folder keeps, whatever the download did not write
// over, is never taken for the box's new dump.
TEST_F(Fetch, AnOldDumpThatCannotBeRemovedIsNeverShownAsNew)
{
    const std::vector<std::uint8_t> oldDump = MakeFrame();
    serveDump(std::vector<std::uint8_t>(oldDump.size(), 0x33));
    struct Case {
        const char *what;
        std::function<void()> fill;
        bool server;
        QString password;
        QStringList boxes;
        bool keepsOldDump = true;
    };
    const auto oldFile = [&] { WriteFile("Scr.raw", oldDump); };
    const auto danglingLink = [] { ASSERT_EQ(::symlink("nowhere", "Scr.raw"), 0); };
    const Case cases[] = {
        {"no FTP server", oldFile, false, "s3cret", {kNotFound}},
        {"a refused login", oldFile, true, "wrong", {kNotFound}},
        {"an old file that cannot be opened for writing",
         oldFile,
         true,
         "s3cret",
         {"error on ftp", kNotFound}},
        {"a link to nothing", danglingLink, true, "s3cret", {"error on ftp", kNotFound}, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        makeWorkingDirectoryReadOnly(c.fill, QString("work%1").arg(++n));
        if (IsSkipped() || HasFailure())
            return;
        std::optional<FtpServer> ftp;
        if (c.server)
            ftp.emplace(host.address(), options);
        form.Edit3->setText(c.password);
        showWorkingScreen();
        BoxAnswerer boxes;

        form.capture();

        EXPECT_EQ(boxes.texts(), c.boxes);
        expectNoPicture();
        if (c.keepsOldDump)
            EXPECT_EQ(ReadFile("Scr.raw"), oldDump);
    }
}

// The other side: where the old file cannot be removed but can be written,
// the download writes the new dump into it, and that is shown.
TEST_F(Fetch, AnOldDumpThatCannotBeRemovedButCanBeWrittenIsReplacedAndShown)
{
    const std::vector<std::uint8_t> oldDump = MakeFrame();
    std::vector<std::uint8_t> newDump(oldDump.size());
    for (std::size_t i = 0; i < newDump.size(); ++i)
        newDump[i] = static_cast<std::uint8_t>(oldDump[i] ^ 0x5a);
    serveDump(newDump);
    makeWorkingDirectoryUndeletable([&] { WriteFile("Scr.raw", oldDump); });
    if (IsSkipped() || HasFailure())
        return;
    struct stat before {};
    ASSERT_EQ(::stat("Scr.raw", &before), 0);
    FtpServer ftp(host.address(), options);
    BoxAnswerer boxes;

    form.capture();

    EXPECT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join(" | ").toStdString();
    struct stat after {};
    ASSERT_EQ(::stat("Scr.raw", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // the same file: the delete failed
    EXPECT_EQ(ReadFile("Scr.raw"), newDump);
    ASSERT_FALSE(form.Image1->Picture().isNull());
    for (auto [x, y] : {std::pair{0, 0}, {10, 20}, {719, 575}})
        EXPECT_EQ(form.Image1->Picture().pixel(x, y), FramePixel(newDump, x, y));
    EXPECT_FALSE(form.Label1->isVisible());
}

// A dump the download wrote but that cannot be opened for reading (mode 0200,
// where its user is not root) in a folder that keeps it: the open error
// leaves the capture, out of the telnet event, to the exception box; the next
// capture still gets its events.
TEST_F(Fetch, AnErrorLeavingTheCaptureReachesTheBoxAndTheNextCaptureWorks)
{
    using Script = TelnetBox::Script;
    serveDump(MakeFrame());
    makeWorkingDirectoryUndeletable([] {
        WriteFile("Scr.raw", {1, 2, 3});
        ASSERT_EQ(::chmod("Scr.raw", 0200), 0);
    });
    if (IsSkipped() || HasFailure())
        return;
    FtpServer ftp(host.address(), options);
    TelnetBox box(host.address(), {Script().Send("\r\nroot@box:~# ").WaitFor("Scr.raw\r\n"),
                                   Script().Send("second box login: ").WaitFor("root\r\n")});
    BoxAnswerer boxes([](const SeenBox &b) {
        return b.buttons.contains("Cancel") ? QStringLiteral("&OK") : b.buttons.value(0);
    });
    WithoutOverridingModeBits notRoot;
    ASSERT_TRUE(notRoot.ok());

    QTest::mouseClick(form.Button1, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() == 1; }, 20000));
    EXPECT_TRUE(boxes.seen[0].text.startsWith("Unable to open file \"Scr.raw\".\n\n"))
        << boxes.seen[0].text.toStdString();
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(form.Label1->text(), "Please Wait ....Working!!");
    EXPECT_EQ(Start, "1");
    struct stat st {};
    ASSERT_EQ(::stat("Scr.raw", &st), 0);
    EXPECT_EQ(st.st_size, kFrameBytes); // the download did write it

    QTest::mouseClick(form.Button1, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return box.scriptDone(1); }));
    ASSERT_TRUE(WaitUntil([&] { return form.Memo1->Lines().size() >= 2; }));
    EXPECT_EQ(form.Memo1->Lines().value(1), "second box login: ");
    EXPECT_EQ(box.connection(1).received, "root\r\n");
    EXPECT_EQ(boxes.seen.size(), 1u);
}

// A FIFO nothing reads takes no bytes: without a non-blocking open the
// capture would wait for a reader for ever, the window frozen.
TEST_F(Fetch, AFifoThatNothingReadsIsAFileThatMayNotBeWritten)
{
    serveDump(MakeFrame());
    makeWorkingDirectoryReadOnly([] { ASSERT_EQ(::mkfifo("Scr.raw", 0666), 0); });
    if (IsSkipped() || HasFailure())
        return;
    FtpServer ftp(host.address(), options);
    BoxAnswerer boxes;

    form.capture();

    EXPECT_EQ(boxes.texts(), (QStringList{"error on ftp", kNotFound}));
    expectNoPicture();
    // The window takes the next click.
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    EXPECT_EQ(form.Label1->text(), "Please Wait ....Working!!");
}

// A server that never stops sending fills the disk with no more than the
// decode refuses, and the user learns the dump was too large.
TEST_F(Fetch, AnEndlessTransferStopsOneBytePastTheLongestDump)
{
    FakeFtpScript script;
    const std::vector<std::uint8_t> frame = MakeFrame();
    script.payload.assign(frame.begin(), frame.end());
    script.endlessData = true;
    FakeFtpServer ftp(host.address(), script);
    BoxAnswerer boxes;

    form.capture();

    EXPECT_EQ(boxes.texts(),
              QStringList{"The framebuffer dump Scr.raw holds 67108865 bytes, more than the "
                          "67108864 a dump may hold; it was not read."});
    struct stat st {};
    ASSERT_EQ(::stat("Scr.raw", &st), 0);
    EXPECT_EQ(st.st_size, kLongestDump + 1);
    expectNoPicture();
}

// A write that fails part-way (a full disk) ends the download: no part of the
// new dump is shown, even where the folder keeps the file.
TEST_F(Fetch, AWriteThatFailsPartWayShowsNothingEvenWhereTheFileStays)
{
    // 6 MiB for a disk of 4: the first frame's worth would come whole.
    std::vector<std::uint8_t> newDump = MakeFrame();
    newDump.resize(6 << 20, 0x77);
    serveDump(newDump);
    const std::string small = (dir.path() + "/small").toStdString();
    makeWorkingDirectoryReadOnly([&] {
        QDir().mkpath(QString::fromStdString(small));
        ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m"), 0);
        WriteFile(small + "/Scr.raw", MakeFrame());
        ASSERT_EQ(::symlink((small + "/Scr.raw").c_str(), "Scr.raw"), 0);
    });
    if (IsSkipped() || HasFailure())
        return;
    FtpServer ftp(host.address(), options);
    BoxAnswerer boxes;

    form.capture();

    EXPECT_EQ(boxes.texts(), (QStringList{"error on ftp", kNotFound}));
    expectNoPicture();
    struct stat st {};
    ASSERT_EQ(::lstat("Scr.raw", &st), 0); // the folder kept it
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

} // namespace
