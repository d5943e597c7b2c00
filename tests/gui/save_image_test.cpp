// "Save Image": the real window, the real save dialog, the file it writes.
#include "unit1.h"

#include "gui/Bitmap.h"
#include "gui/Bmp.h"
#include "gui/Dialogs.h"
#include "support/Frames.h"
#include "support/ModalBoxes.h"
#include "support/MountNamespace.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

namespace {

QLineEdit *nameEntry(QFileDialog &d) { return d.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")); }

void typeName(QFileDialog &d, const QString &name)
{
    QLineEdit *entry = nameEntry(d);
    entry->clear();
    QTest::keyClicks(entry, name);
}

// Return where a user's key goes: to the completion list while it is open.
void pressEnter(QFileDialog &d)
{
    QLineEdit *entry = nameEntry(d);
    QCompleter *c = entry->completer();
    QTest::keyClick(c && c->popup()->isVisible() ? static_cast<QWidget *>(c->popup()) : entry,
                    Qt::Key_Return);
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot |
                                  QDir::Hidden);
}

// Takes a file system mounted in the test's own namespace away when it goes.
struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
};

// Reads a FIFO on a thread of its own, opened before anyone writes to it,
// until the writer has come and closed it; gives up after 30 s.
class FifoReader {
public:
    explicit FifoReader(const char *path)
        : fd_(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] { run(); })
    {
    }
    ~FifoReader()
    {
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    FifoReader(const FifoReader &) = delete;
    FifoReader &operator=(const FifoReader &) = delete;

    bool open() const { return fd_ >= 0; }
    // Everything the writer sent, once it has closed.
    std::vector<std::uint8_t> take()
    {
        thread_.join();
        return bytes_;
    }

private:
    void run()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            // No hang-up is seen before a writer has opened it once.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            std::uint8_t chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0)
                bytes_.insert(bytes_.end(), chunk, chunk + n);
            else if ((n == 0 && (p.revents & POLLHUP)) || (n < 0 && errno != EAGAIN))
                return;
        }
    }

    int fd_;
    std::vector<std::uint8_t> bytes_;
    std::thread thread_;
};

class SaveImage : public testing::Test {
protected:
    SaveImage()
    {
        gui::SetDisplayDepthSource([] { return 24; });
        form.show();
    }

    // Clicks "Save Image" and runs the script on the dialog once it is up;
    // returns when the click's handler has ended.
    void saveWith(std::function<void(QFileDialog &)> script)
    {
        bool ran = false;
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *d = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!d || !d->isVisible())
                return;
            poll.stop();
            ran = true;
            script(*d);
            if (d->isVisible()) {
                ADD_FAILURE() << "the save dialog stayed open";
                d->reject();
            }
        });
        poll.start();
        QTest::mouseClick(form.Button2, Qt::LeftButton);
        EXPECT_TRUE(ran) << "no save dialog came up";
    }

    // Opens the folder `sub` of the working directory in the dialog, then
    // saves there under `name`.
    void saveIn(const QString &sub, const QString &name)
    {
        saveWith([&](QFileDialog &d) {
            typeName(d, sub);
            pressEnter(d);
            EXPECT_TRUE(
                WaitUntil([&] { return d.directory().absolutePath() == dir.path() + "/" + sub; }));
            typeName(d, name);
            pressEnter(d);
            if (d.isVisible()) // the key went to the completion list, which took the name
                QTest::keyClick(nameEntry(d), Qt::Key_Return);
        });
    }

    // A whole picture in Bit, as a capture leaves it.
    static void drawFullPicture()
    {
        Bit->SetWidth(720);
        Bit->SetHeight(576);
        Bit->Canvas().SetPixel(0, 0, 0x123456);
    }

    std::vector<std::uint8_t> emptyBitFile() const { return gui::EncodeBmp(QImage(), 24); }

    Watchdog watchdog{60};
    ScopedWorkDir dir;
    TForm1 form;
    BoxAnswerer boxes;
};

TEST_F(SaveImage, OpensWithItsSettingsAndSavesATypedName)
{
    saveWith([&](QFileDialog &d) {
        EXPECT_EQ(d.windowTitle(), "Save file as");
        EXPECT_EQ(nameEntry(d)->text(), "*.bmp");
        EXPECT_EQ(d.nameFilters(), QStringList{"*.bmp (*.bmp)"});
        // The list shows the filter's label; its mask applies.
        auto *types = d.findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
        ASSERT_NE(types, nullptr);
        EXPECT_EQ(types->count(), 1);
        EXPECT_EQ(types->currentText(), "*.bmp");
        EXPECT_EQ(d.directory().absolutePath(), dir.path());
        EXPECT_TRUE(d.isModal());
        EXPECT_EQ(d.acceptMode(), QFileDialog::AcceptSave);
        const QPoint centre = QGuiApplication::primaryScreen()->geometry().center();
        EXPECT_LE((d.frameGeometry().center() - centre).manhattanLength(), 4);
        typeName(d, "shot");
        pressEnter(d);
    });
    // Before any capture Bit is empty: a 1 x 1 picture at the display's depth.
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"shot.bmp"});
    EXPECT_EQ(ReadFile("shot.bmp"), emptyBitFile());
    EXPECT_EQ(ReadFile("shot.bmp").size(), 58u);
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(QDir::currentPath(), dir.path());
}

TEST_F(SaveImage, TheEntryConfirmedUnchangedNamesTheFile)
{
    saveWith([&](QFileDialog &d) { pressEnter(d); });
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"*.bmp"});
    EXPECT_EQ(ReadFile("*.bmp"), emptyBitFile());
}

TEST_F(SaveImage, AnExistingFileIsReplacedWithoutAQuestion)
{
    WriteFile("shot", std::vector<std::uint8_t>(3000, 0x77));
    saveWith([&](QFileDialog &d) {
        typeName(d, "shot");
        pressEnter(d);
    });
    EXPECT_EQ(ReadFile("shot"), emptyBitFile());
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"shot"});
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(SaveImage, AFilePickedFromTheListIsReplaced)
{
    WriteFile("old.bmp", std::vector<std::uint8_t>(3000, 0x77));
    saveWith([&](QFileDialog &d) {
        auto *view = d.findChild<QAbstractItemView *>(QStringLiteral("treeView"));
        ASSERT_NE(view, nullptr);
        QModelIndex file;
        EXPECT_TRUE(WaitUntil([&] {
            for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r)
                if (view->model()->index(r, 0, view->rootIndex()).data() == "old.bmp")
                    file = view->model()->index(r, 0, view->rootIndex());
            return file.isValid();
        }));
        view->scrollTo(file);
        const QPoint at = view->visualRect(file).center();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        EXPECT_EQ(nameEntry(d)->text(), "old.bmp");
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
    });
    EXPECT_EQ(ReadFile("old.bmp"), emptyBitFile());
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"old.bmp"});
}

TEST_F(SaveImage, FoldersOpenAndMissingOnesAreRefused)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("pics"));
    const QString pics = dir.path() + "/pics";
    saveWith([&](QFileDialog &d) {
        typeName(d, "pics");
        pressEnter(d);
        EXPECT_TRUE(WaitUntil([&] { return d.directory().absolutePath() == pics; }));
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(d.nameFilters(), QStringList{"*.bmp (*.bmp)"});

        typeName(d, "nowhere/");
        pressEnter(d); // the error box is answered inside
        EXPECT_TRUE(d.isVisible());
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_TRUE(boxes.seen[0].text.contains(pics + "/nowhere")) << boxes.seen[0].text.toStdString();

        QDir::setCurrent(pics);
        typeName(d, "shot");
        pressEnter(d);
    });
    EXPECT_EQ(entriesOf(pics), QStringList{"shot.bmp"});
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"pics"});
    // The dialog's wanderings leave the working directory where it was.
    EXPECT_EQ(QDir::currentPath(), dir.path());
}

TEST_F(SaveImage, GivingUpWritesNothing)
{
    const std::function<void(QFileDialog &)> ways[] = {
        [](QFileDialog &d) {
            QTest::mouseClick(d.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel),
                              Qt::LeftButton);
        },
        [](QFileDialog &d) { QTest::keyClick(nameEntry(d), Qt::Key_Escape); },
        [](QFileDialog &d) { d.close(); },
    };
    for (const auto &giveUp : ways) {
        saveWith([&](QFileDialog &d) {
            QDir::setCurrent(QDir::rootPath()); // whoever moved it, it comes back
            typeName(d, "shot");
            giveUp(d);
        });
        EXPECT_TRUE(entriesOf(dir.path()).isEmpty());
        EXPECT_EQ(QDir::currentPath(), dir.path());
    }
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(QDir::currentPath(), dir.path());
}

TEST_F(SaveImage, AFolderThatAllowsNoNewFileShowsTheCreateError)
{
    // As root only a read-only file system refuses a new file; it is mounted
    // in a namespace of this process's own, so it goes with the process.
    if (!testsupport::EnterPrivateMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own";
    ASSERT_TRUE(QDir(dir.path()).mkdir("ro"));
    const std::string ro = (dir.path() + "/ro").toStdString();
    ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0);
    const Unmount unmount{ro};

    saveWith([&](QFileDialog &d) {
        typeName(d, "ro/shot");
        pressEnter(d);
    });
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text,
              gui::ExceptionBoxText(QString::fromStdString("Unable to create file \"" + ro + "/shot.bmp\"")));
    EXPECT_TRUE(boxes.seen[0].text.startsWith(QString::fromStdString("Unable to create file \"" + ro +
                                                                     "/shot.bmp\".\n\n")));
    EXPECT_TRUE(entriesOf(QString::fromStdString(ro)).isEmpty());
    EXPECT_EQ(QDir::currentPath(), dir.path());
}

TEST_F(SaveImage, OnAFullDiskTheFileItWasToReplaceStaysWhole)
{
    // ext2 cannot reserve room ahead of a write: the save must find out
    // otherwise that the picture will not fit.
    if (!testsupport::EnterPrivateMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own";
    ASSERT_TRUE(QDir(dir.path()).mkdir("disk"));
    const std::string disk = (dir.path() + "/disk").toStdString();
    const QTemporaryDir images;
    if (!testsupport::MountExt2Image(images.filePath("disk.img").toStdString(), disk, 4096, 0))
        GTEST_SKIP() << "needs mkfs.ext2 and a loop device";
    const Unmount unmount{disk};

    const std::vector<std::uint8_t> former(1000, 0x5A);
    WriteFile(disk + "/old.bmp", former);
    ASSERT_EQ(::chmod((disk + "/old.bmp").c_str(), 0640), 0);
    {
        const int fd = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::vector<char> chunk(64 * 1024, 1);
        while (::write(fd, chunk.data(), chunk.size()) > 0)
            ;
        ::close(fd);
    }
    drawFullPicture();

    saveIn("disk", "old.bmp");
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, gui::ExceptionBoxText("Error while saving bitmap."));
    EXPECT_EQ(ReadFile(disk + "/old.bmp"), former);
    struct stat st {};
    ASSERT_EQ(::stat((disk + "/old.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SaveImage, OverAFileOnADiskThatGivesNoFiguresTheSaveGoesThrough)
{
    // ramfs can neither reserve room nor say how much it has: nothing speaks
    // against the save.
    if (!testsupport::EnterPrivateMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own";
    ASSERT_TRUE(QDir(dir.path()).mkdir("disk"));
    const std::string disk = (dir.path() + "/disk").toStdString();
    ASSERT_EQ(::mount("ramfs", disk.c_str(), "ramfs", 0, nullptr), 0);
    const Unmount unmount{disk};

    WriteFile(disk + "/old.bmp", std::vector<std::uint8_t>(1000, 0x5A));
    ASSERT_EQ(::chmod((disk + "/old.bmp").c_str(), 0640), 0);
    drawFullPicture();

    saveIn("disk", "old.bmp");
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(ReadFile(disk + "/old.bmp"), gui::EncodeBmp(Bit->Picture(), 24));
    EXPECT_EQ(ReadFile(disk + "/old.bmp").size(), 1244214u);
    struct stat st {};
    ASSERT_EQ(::stat((disk + "/old.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The open for writing never waits: a FIFO that nothing reads would hold it,
// and the window with it, for ever. It is refused like a file that may not
// be written; one that is read, and a device that takes writes, get the
// picture as a file does.
TEST_F(SaveImage, AFifoNothingReadsIsRefusedAndOneThatIsReadGetsThePicture)
{
    ASSERT_EQ(::mkfifo("pipe", 0644), 0);
    drawFullPicture();
    const std::vector<std::uint8_t> picture = gui::EncodeBmp(Bit->Picture(), 24);
    const auto saveAs = [&](const QString &name) {
        saveWith([&](QFileDialog &d) {
            typeName(d, name);
            pressEnter(d);
        });
    };

    saveAs("pipe");
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text,
              gui::ExceptionBoxText("Unable to create file \"" + dir.path() + "/pipe\""));
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"pipe"});
    struct stat st {};
    ASSERT_EQ(::lstat("pipe", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    {
        // The window takes the next click, and a FIFO with a reader gets
        // every byte, more than the FIFO holds at once.
        FifoReader reader("pipe");
        ASSERT_TRUE(reader.open());
        saveAs("pipe");
        const std::vector<std::uint8_t> got = reader.take();
        EXPECT_EQ(got.size(), picture.size());
        EXPECT_TRUE(got == picture);
        EXPECT_EQ(boxes.seen.size(), 1u);
    }

    EXPECT_NO_THROW(gui::WriteBmpFile("/dev/null", picture));
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"pipe"});
}

} // namespace
