// From a fetched Scr.raw to the picture on screen.
#include "unit1.h"

#include "gui/Application.h"
#include "gui/Bitmap.h"
#include "support/Frames.h"
#include "support/LoopbackHost.h"
#include "support/ModalBoxes.h"

#include <QFileDialog>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace testsupport;

namespace {

const QString kWorking = QStringLiteral("Please Wait ....Working!!");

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

} // namespace
