// From a fetched Scr.raw to the picture on screen.
#include "unit1.h"

#include "gui/Application.h"
#include "gui/Bitmap.h"
#include "support/Frames.h"
#include "support/LoopbackHost.h"
#include "support/ModalBoxes.h"
#include "support/UnansweringBox.h"

#include <QFileDialog>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

const QString kWorking = QStringLiteral("Please Wait ....Working!!");

// A file of that length that takes no disk: a hole throughout.
void MakeSparseFile(const char *path, off_t length)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, length), 0);
    ::close(fd);
}

// The address space the process takes now, in bytes.
rlim_t AddressSpaceInUse()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// The window as the fetch leaves it for the decode: status shown, memo over
// the image area, Bit empty.
class Decode : public testing::Test {
protected:
    Decode()
    {
        form.Edit1->setText(QString::fromStdString(host.address()));
        form.show();
        form.Label1->setText(kWorking);
        form.Label1->setVisible(true);
        form.Memo1->setVisible(true);
        Bit->FreeImage();
    }

    void expectPictureOf(const std::vector<std::uint8_t> &dump)
    {
        const QImage &picture = Bit->Picture();
        ASSERT_EQ(picture.size(), QSize(720, 576));
        int wrong = 0;
        for (int y = 0; y < 576; ++y)
            for (int x = 0; x < 720; ++x)
                if (picture.pixel(x, y) != FramePixel(dump, x, y) && ++wrong < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y;
        EXPECT_EQ(wrong, 0);
    }

    Watchdog watchdog{60};
    LoopbackHost host;
    ScopedWorkDir dir;
    TForm1 form;
};

TEST_F(Decode, ShowsEveryPixelFromItsFirstThreeBytes)
{
    std::vector<std::uint8_t> dump = MakeFrame();
    const std::uint8_t first[] = {0x10, 0x20, 0x30, 0x40};
    std::copy(std::begin(first), std::end(first), dump.begin());
    WriteFile("Scr.raw", dump);

    form.decodeDump();

    EXPECT_EQ(Bit->Picture().pixel(0, 0), qRgb(0x30, 0x20, 0x10));
    expectPictureOf(dump);
    EXPECT_EQ(RawFB.size(), dump.size() + 20);
    EXPECT_EQ(Bit->Depth(), 24);
    // Shown by sharing, not by a copy of the pixels.
    EXPECT_EQ(form.Image1->Picture().cacheKey(), Bit->Picture().cacheKey());
    EXPECT_FALSE(form.Memo1->isVisible());
    EXPECT_FALSE(form.Label1->isVisible());
    EXPECT_FALSE(form.CaptureBusy());
}

TEST_F(Decode, TakesTheFrameFromTheStartOfDumpsOfOtherLengths)
{
    const std::vector<std::uint8_t> frame = MakeFrame();
    for (const std::size_t length : {std::size_t{1658879}, std::size_t{1658880 + 4096}}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> dump = frame;
        dump.resize(length, 0xEE);
        WriteFile("Scr.raw", dump);
        form.decodeDump();
        EXPECT_EQ(RawFB.size(), length + 20);
        expectPictureOf(frame);
    }
}

TEST_F(Decode, ElementsBehindTheFileAreZeroWhenNewAndKeptOtherwise)
{
    const int x = 719, y = 575; // its bytes lie behind a dump of 1,658,859 bytes
    WriteFile("Scr.raw", std::vector<std::uint8_t>(1658859, 0x11));
    form.decodeDump();
    EXPECT_EQ(Bit->Picture().pixel(x, y), qRgb(0, 0, 0));

    WriteFile("Scr.raw", std::vector<std::uint8_t>(1658880 + 100, 0xAA));
    form.decodeDump();
    WriteFile("Scr.raw", std::vector<std::uint8_t>(1658859, 0x11));
    form.decodeDump();
    EXPECT_EQ(Bit->Picture().pixel(x, y), qRgb(0xAA, 0xAA, 0xAA));
    EXPECT_EQ(Bit->Picture().pixel(x - 6, y), qRgb(0x11, 0x11, 0x11));
}

TEST_F(Decode, RefusesADumpTooShortAndShowsNothingOfIt)
{
    const QImage earlier(16, 16, QImage::Format_RGB32);
    form.Image1->SetPicture(earlier);
    for (const std::size_t length : {std::size_t{0}, std::size_t{1000}, std::size_t{1658858}}) {
        SCOPED_TRACE(length);
        form.Label1->setText(kWorking);
        WriteFile("Scr.raw", std::vector<std::uint8_t>(length, 0x55));
        BoxAnswerer boxes;

        form.decodeDump();

        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].text,
                  QStringLiteral("The framebuffer dump Scr.raw holds %1 bytes; at least 1658859 are "
                                 "needed for a 720 x 576 picture.")
                      .arg(length));
        EXPECT_EQ(boxes.seen[0].title, "Vantry-Capture by Tarvik");
        EXPECT_EQ(form.Label1->text(), "Error!");
        EXPECT_TRUE(form.Label1->isVisible());
        EXPECT_TRUE(form.Memo1->isVisible());
        EXPECT_FALSE(Bit->HasPicture());
        EXPECT_EQ(Bit->Width(), 0);
        EXPECT_EQ(form.Image1->Picture().cacheKey(), earlier.cacheKey());
    }
}

TEST_F(Decode, ReadsADumpUpToTheBoundAndRefusesOneLongerOrNotARegularFile)
{
    const QString tooLong = QStringLiteral(
        "The framebuffer dump Scr.raw holds %1 bytes, more than the 67108864 a dump may hold; "
        "it was not read.");
    const QString notRegular =
        QStringLiteral("The framebuffer dump Scr.raw is not a regular file; it was not read.");
    const std::vector<std::uint8_t> frame = MakeFrame();
    constexpr off_t kBound = off_t{64} << 20;
    struct Case {
        const char *what;
        std::function<void()> make;
        QString text; // the refusal; none for a dump that is read
    };
    const Case cases[] = {
        // A frame, a hole, and a last byte of its own, so the read is seen to reach it.
        {"exactly the bound",
         [&] {
             WriteFile("Scr.raw", frame);
             const int fd = ::open("Scr.raw", O_WRONLY);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::pwrite(fd, "\x7E", 1, kBound - 1), 1);
             ::close(fd);
         },
         {}},
        {"one byte over the bound", [&] { MakeSparseFile("Scr.raw", kBound + 1); },
         tooLong.arg(67108865)},
        {"8 GiB", [] { MakeSparseFile("Scr.raw", off_t{8} << 30); }, tooLong.arg(8589934592)},
        {"a directory", [] { ASSERT_EQ(::mkdir("Scr.raw", 0755), 0); }, notRegular},
        // Opened as a plain file, it would wait for a writer that never comes.
        {"a FIFO", [] { ASSERT_EQ(::mkfifo("Scr.raw", 0644), 0); }, notRegular},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink("Scr.raw");
        ::rmdir("Scr.raw");
        ASSERT_NO_FATAL_FAILURE(c.make());
        // What an earlier capture left.
        RawFB.assign(100, 0x5A);
        const std::size_t capacity = RawFB.capacity();
        Bit->FreeImage();
        form.Label1->setText(kWorking);
        form.Label1->setVisible(true);
        form.Memo1->setVisible(true);
        BoxAnswerer boxes;

        form.decodeDump();

        EXPECT_FALSE(form.CaptureBusy());
        if (c.text.isEmpty()) {
            EXPECT_TRUE(boxes.seen.empty());
            ASSERT_EQ(RawFB.size(), static_cast<std::size_t>(kBound) + 20);
            EXPECT_EQ(RawFB[kBound - 1], 0x7E);
            expectPictureOf(frame);
            EXPECT_FALSE(form.Label1->isVisible());
            EXPECT_FALSE(form.Memo1->isVisible());
            continue;
        }
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].text.toStdString(), c.text.toStdString());
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Information);
        EXPECT_EQ(form.Label1->text(), "Error!");
        EXPECT_TRUE(form.Memo1->isVisible());
        EXPECT_FALSE(Bit->HasPicture());
        EXPECT_EQ(Bit->Width(), 0);
        EXPECT_EQ(RawFB.size(), 100u);
        EXPECT_EQ(RawFB.capacity(), capacity);
    }
}

TEST_F(Decode, ADumpNoMemoryCanHoldIsRefusedWithAMessage)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
#endif
    // Within the bound, but more than the little address space left below.
    MakeSparseFile("Scr.raw", 56 << 20);
    BoxAnswerer boxes;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = AddressSpaceInUse() + (16 << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);

    form.decodeDump();
    ::setrlimit(RLIMIT_AS, &saved);

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text.toStdString(),
              "There is not enough memory to read and show the framebuffer dump Scr.raw.");
    EXPECT_EQ(form.Label1->text(), "Error!");
    EXPECT_TRUE(form.Memo1->isVisible());
    EXPECT_FALSE(Bit->HasPicture());
    EXPECT_TRUE(RawFB.empty());
}

// The window is served after every 50th read call, the last one that finds
// the end included, and after each of the 576 rows.
TEST_F(Decode, LetsTheEventLoopRunAfterEveryFiftiethReadCallAndEveryRow)
{
    const std::vector<std::uint8_t> frame = MakeFrame();
    struct Case {
        std::size_t length;
        std::uint64_t readPumps; // (length + 1) / 50: the read calls are one more than the bytes
    };
    const Case cases[] = {
        {1658880, 33177},        // a full frame: 1,658,881 read calls
        {1658898, 33177},        // 1,658,899 calls
        {1658899, 33178},        // the 1,658,900th call, which finds the end, is a 50th
        {1658880 + 4096, 33259}, // 1,662,977 calls
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<std::uint8_t> dump = frame;
        dump.resize(c.length, 0xEE);
        WriteFile("Scr.raw", dump);
        const std::uint64_t before = Application->ProcessMessagesCount();

        form.decodeDump();

        EXPECT_EQ(Application->ProcessMessagesCount() - before, c.readPumps + 576);
        EXPECT_FALSE(form.Memo1->isVisible());
    }
}

// A dump still being written while it is read: only as many bytes as were
// made room for are read, and the read call that finds that end is the last.
TEST_F(Decode, ADumpThatGrowsWhileItIsReadIsReadAsLongAsItWasSized)
{
    const std::vector<std::uint8_t> frame = MakeFrame();
    WriteFile("Scr.raw", frame);
    QTimer::singleShot(0, &form, [] {
        std::ofstream("Scr.raw", std::ios::binary | std::ios::app)
            .write(std::string(1 << 20, '\x77').data(), 1 << 20);
    });
    const std::uint64_t before = Application->ProcessMessagesCount();

    form.decodeDump();

    struct stat grown {};
    ASSERT_EQ(::stat("Scr.raw", &grown), 0);
    ASSERT_EQ(grown.st_size, 1658880 + (1 << 20)); // it did grow during the read
    EXPECT_EQ(RawFB.size(), frame.size() + 20);
    EXPECT_EQ(Application->ProcessMessagesCount() - before, 33177u + 576u);
    expectPictureOf(frame);
}

// A dump cut short while it is read is judged by the bytes read: too few are
// refused, enough are shown, and of an earlier capture's bytes only the 20
// behind those read can take part, as they would behind a file that short.
TEST_F(Decode, ADumpCutShortWhileItIsReadIsJudgedByTheBytesRead)
{
    constexpr std::size_t kLonger = 1658880 + 4096;
    std::vector<std::uint8_t> earlier = MakeFrame();
    earlier.resize(kLonger, 0xA5);
    struct Case {
        const char *what;
        off_t cutTo;
        bool shown;
    };
    const Case cases[] = {
        {"cut to nothing", 0, false},
        {"cut to one byte less than a dump that decodes", 1658858, false},
        {"cut to the shortest dump that decodes", 1658859, true},
        {"cut to a whole frame", 1658880, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("Scr.raw", earlier);
        form.decodeDump();
        const QImage shown = form.Image1->Picture();
        ASSERT_FALSE(shown.isNull());
        Bit->FreeImage(); // as the click on "Capture" leaves it
        form.Label1->setText(kWorking);
        form.Label1->setVisible(true);
        form.Memo1->setVisible(true);

        // A grey frame B, as long as the earlier one, cut while it is read.
        WriteFile("Scr.raw", std::vector<std::uint8_t>(kLonger, 0x80));
        QTimer::singleShot(0, &form, [&] { ASSERT_EQ(::truncate("Scr.raw", c.cutTo), 0); });
        BoxAnswerer boxes;

        form.decodeDump();

        ASSERT_GE(RawFB.size(), 20u);
        const std::size_t read = RawFB.size() - 20;
        if (!c.shown) {
            // What was read before the cut reached the read, at most the
            // first 64 KiB, or exactly what the cut left.
            EXPECT_LE(read, std::max<std::size_t>(c.cutTo, 65536));
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].text.toStdString(),
                      QStringLiteral("The framebuffer dump Scr.raw holds %1 bytes; at least "
                                     "1658859 are needed for a 720 x 576 picture.")
                          .arg(read)
                          .toStdString());
            EXPECT_EQ(form.Label1->text(), "Error!");
            EXPECT_TRUE(form.Memo1->isVisible());
            EXPECT_FALSE(Bit->HasPicture());
            EXPECT_EQ(form.Image1->Picture().cacheKey(), shown.cacheKey());
            continue;
        }
        EXPECT_TRUE(boxes.seen.empty());
        EXPECT_EQ(read, static_cast<std::size_t>(c.cutTo));
        // B's bytes as far as they were read, then the spare 20, which the
        // earlier, longer dump filled.
        std::vector<std::uint8_t> expected(earlier.begin(), earlier.begin() + 1658880);
        std::fill_n(expected.begin(), c.cutTo, 0x80);
        expectPictureOf(expected);
        EXPECT_FALSE(form.Memo1->isVisible());
        EXPECT_FALSE(form.Label1->isVisible());
    }
}

TEST_F(Decode, ADumpThatCannotBeOpenedGoesToTheExceptionBox)
{
    WriteFile("Scr.raw", MakeFrame());
    form.decodeDump();
    const QImage shown = form.Image1->Picture();
    const std::size_t rawLength = RawFB.size();
    form.Label1->setText(kWorking);
    form.Label1->setVisible(true);
    form.Memo1->setVisible(true);
    // It exists by name but names nothing: even root cannot open it.
    ::unlink("Scr.raw");
    ASSERT_EQ(::symlink("nowhere", "Scr.raw"), 0);
    BoxAnswerer boxes([](const SeenBox &) { return QStringLiteral("&OK"); });

    Application->Guard([&] { form.decodeDump(); });

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(boxes.seen[0].text.startsWith("Unable to open file \"Scr.raw\".\n\n"));
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(form.Label1->text(), kWorking);
    EXPECT_TRUE(form.Memo1->isVisible());
    EXPECT_EQ(form.Image1->Picture().cacheKey(), shown.cacheKey());
    EXPECT_EQ(RawFB.size(), rawLength);
}

TEST_F(Decode, ShowsThePictureOnlyOnceTheLastRowIsDrawn)
{
    WriteFile("Scr.raw", MakeFrame());
    int pumps = 0, early = 0;
    QTimer spy;
    QObject::connect(&spy, &QTimer::timeout, [&] {
        ++pumps;
        if (!form.Memo1->isVisible() || !form.Image1->Picture().isNull() ||
            !form.Label1->isVisible())
            ++early;
    });
    spy.start(1);

    form.decodeDump();
    spy.stop();

    EXPECT_GT(pumps, 0);
    EXPECT_EQ(early, 0);
    EXPECT_FALSE(form.Image1->Picture().isNull());
}

TEST_F(Decode, ACaptureClickedDuringTheDecodeWaitsUntilItHasEnded)
{
    const std::vector<std::uint8_t> frame = MakeFrame();
    WriteFile("Scr.raw", frame);
    // The click's connection stays pending: a refused one would say "Error!".
    UnansweringBox unanswering(host.address());
    bool busyAtClick = false;
    // A real click on the button, delivered while the read pumps events.
    QTimer::singleShot(0, &form, [&] {
        busyAtClick = form.CaptureBusy();
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        EXPECT_EQ(form.Memo1->isVisible(), true);
    });

    form.decodeDump();

    EXPECT_TRUE(busyAtClick);
    expectPictureOf(frame); // neither RawFB nor Bit changed under the decode
    EXPECT_EQ(RawFB.size(), frame.size() + 20);
    // Then the click takes effect, as if made just after.
    ASSERT_TRUE(WaitUntil([&] { return !Bit->HasPicture(); }));
    EXPECT_TRUE(form.Memo1->isVisible());
    EXPECT_EQ(form.Label1->text(), kWorking);
    EXPECT_TRUE(form.Label1->isVisible());
    // The picture on screen is not touched by the new capture.
    EXPECT_EQ(form.Image1->Picture().pixel(5, 5), FramePixel(frame, 5, 5));
}

TEST_F(Decode, ASaveClickedDuringTheDecodeSavesTheFinishedPicture)
{
    WriteFile("Scr.raw", MakeFrame());
    bool dialogOpened = false, busyInDialog = true, pictureInDialog = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            dialogOpened = true;
            busyInDialog = form.CaptureBusy();
            pictureInDialog = Bit->HasPicture() && Bit->Width() == 720;
            dialog->reject();
        }
    });
    closer.start(20);
    QTimer::singleShot(0, &form, [&] { QTest::mouseClick(form.Button2, Qt::LeftButton); });

    form.decodeDump();
    EXPECT_FALSE(dialogOpened);

    ASSERT_TRUE(WaitUntil([&] { return dialogOpened; }));
    EXPECT_FALSE(busyInDialog);
    EXPECT_TRUE(pictureInDialog);
}

TEST_F(Decode, OnASixteenBitDisplayThePictureHasSixteenBits)
{
    gui::SetDisplayDepthSource([] { return 16; });
    const std::vector<std::uint8_t> frame = MakeFrame();
    WriteFile("Scr.raw", frame);

    form.decodeDump();

    EXPECT_EQ(Bit->Depth(), 16);
    EXPECT_EQ(Bit->Picture().format(), QImage::Format_RGB16);
    for (const auto [x, y] : {std::pair{0, 0}, {13, 7}, {719, 575}}) {
        const QRgb full = FramePixel(frame, x, y);
        const QRgb reduced = Bit->Picture().pixel(x, y);
        EXPECT_EQ(qRed(reduced) >> 3, qRed(full) >> 3);
        EXPECT_EQ(qGreen(reduced) >> 2, qGreen(full) >> 2);
        EXPECT_EQ(qBlue(reduced) >> 3, qBlue(full) >> 3);
    }
}

// The bitmap the decode draws into.
TEST(BitmapDrawing, APixelDrawnAfterThePictureIsSharedLeavesTheShareAsItWas)
{
    gui::Bitmap bit;
    bit.SetWidth(4);
    bit.SetHeight(4);
    bit.Canvas().SetPixel(1, 1, 0x0000FF);
    const QImage shown = bit.Picture();

    bit.Canvas().SetPixel(1, 1, 0xFF0000);
    bit.Canvas().SetPixel(2, 1, 0x00FF00);

    EXPECT_EQ(shown.pixel(1, 1), qRgb(0xFF, 0, 0));
    EXPECT_EQ(shown.pixel(2, 1), qRgb(0, 0, 0));
    EXPECT_EQ(bit.Picture().pixel(1, 1), qRgb(0, 0, 0xFF));
    EXPECT_EQ(bit.Picture().pixel(2, 1), qRgb(0, 0xFF, 0));
}

TEST(BitmapDrawing, APictureThatCannotBeMadeIsReportedAsLackOfMemory)
{
    gui::Bitmap bit;
    bit.SetWidth(1 << 27); // more than a picture can be wide
    bit.SetHeight(1);
    EXPECT_THROW(bit.Canvas().SetPixel(0, 0, 0), std::bad_alloc);
    EXPECT_FALSE(bit.HasPicture());
}

} // namespace
