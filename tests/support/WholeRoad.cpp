/*
 * Drives one capture through the real form: a scripted telnet box takes the login and the cat
 * command, and an FTP server serves the prepared dump from home/tmp/Scr.raw. The test waits for
 * the picture, checks the telnet bytes, the downloaded file and every pixel, then saves through
 * the file dialog. Finally it checks the BMP header fields and rows against the dump at the
 * expected depth.
 */
#include "support/WholeRoad.h"

#include "gui/Application.h"
#include "support/Frames.h"
#include "support/FtpServer.h"
#include "support/LoopbackHost.h"
#include "support/ModalBoxes.h"
#include "support/TelnetBox.h"
#include "unit1.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

std::uint32_t le32(const std::vector<std::uint8_t> &b, std::size_t at)
{
    // Little-endian 32-bit read. The top byte is widened first so that shifting it by 24 cannot
    // overflow a signed int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// The BMP file the program must write for a dump, at depth 24 or 16.
std::vector<std::uint8_t> expectedRows(const std::vector<std::uint8_t> &dump, int depth)
{
    std::vector<std::uint8_t> rows;
    // The rows are produced bottom-up (y from 575 to 0), as a BMP with a positive height stores
    // them. The dump's rows are 720 pixels of 4 bytes, 2880 bytes apart.
    for (int y = 575; y >= 0; --y)
        for (int x = 0; x < 720; ++x) {
            const std::uint8_t *p = &dump[static_cast<std::size_t>(y) * 2880 + x * 4];
            if (depth == 24) {
                rows.insert(rows.end(), {p[0], p[1], p[2]});
            } else {
                // 5-6-5 from the top bits of bytes 2, 1 and 0. Bytes {0x40, 0x80, 0xFF} give
                // 31<<11 | 32<<5 | 8 = 0xFC08, stored low byte first.
                const unsigned word = (p[2] >> 3) << 11 | (p[1] >> 2) << 5 | p[0] >> 3;
                rows.insert(rows.end(), {static_cast<std::uint8_t>(word),
                                         static_cast<std::uint8_t>(word >> 8)});
            }
        }
    return rows;
}

// Saves through the real dialog, typing the name as a user would.
void saveAs(TForm1 &form, const QString &name)
{
    bool typed = false;
    QTimer typer;
    // Polls every 50 ms while the click is handled, so a modal file dialog opened by it is found
    // and answered. `typed` keeps it to one answer, and a dialog without the entry is retried at
    // the next tick.
    QObject::connect(&typer, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || typed)
            return;
        auto *entry = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!entry)
            return;
        typed = true;
        entry->selectAll();
        QTest::keyClicks(entry, name);
        QTest::keyClick(entry, Qt::Key_Return);
    });
    typer.start(50);
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    EXPECT_TRUE(typed) << "the save dialog never came";
}

} // namespace

void DriveWholeRoad(int expectedDepth)
{
    Watchdog watchdog(90);
    LoopbackHost host;
    ScopedWorkDir dir;
    const std::vector<std::uint8_t> frame = MakeFrame();

    const QString home = dir.path() + "/box";
    QDir().mkpath(home + "/tmp");
    WriteFile((home + "/tmp/Scr.raw").toStdString(), frame);
    FtpServerOptions ftpOptions;
    ftpOptions.user = "root";
    ftpOptions.password = "s3cret";
    ftpOptions.home = home.toStdString();
    FtpServer ftp(host.address(), ftpOptions);

    TelnetBox::Script script;
    script.Send("\xff\xfd\x01\xff\xfb\x03\xff\xfd\x18")
        .Send("Welcome\r\nbox login: ")
        .WaitFor("\r\n")
        .Send("Password: ")
        .WaitFor("\r\n")
        .Send("\r\n\r\nroot@box:~# ")
        .WaitFor("cat /dev/fb/0 > /tmp/Scr.raw\r\n");
    TelnetBox box(host.address(), {script});

    BoxAnswerer boxes;
    TForm1 form;
    form.show();
    form.Edit1->setText(QString::fromStdString(host.address()));
    form.Edit3->setText("s3cret");
    QTest::mouseClick(form.Button1, Qt::LeftButton);

    // The picture's appearing is the sign that the whole login, command and download went through.
    // On failure the memo's text is shown.
    ASSERT_TRUE(WaitUntil([&] { return !form.Image1->Picture().isNull(); }, 30000))
        << "no picture; memo: " << form.Memo1->toPlainText().toStdString();
    // No message box is expected during the run; any that appeared are listed.
    EXPECT_TRUE(boxes.seen.empty()) << boxes.texts().join(" | ").toStdString();
    // DO ECHO -> WILL ECHO; WILL SGA -> nothing; DO TERMINAL-TYPE -> WONT.
    EXPECT_EQ(box.connection(0).received, "\xff\xfb\x01\xff\xfc\x18"
                                          "root\r\n"
                                          "s3cret\r\n"
                                          "cat /dev/fb/0 > /tmp/Scr.raw\r\n");
    EXPECT_FALSE(form.Memo1->isVisible());
    EXPECT_FALSE(form.Label1->isVisible());
    // The downloaded file lands in the work directory under the remote file's name.
    EXPECT_EQ(testsupport::ReadFile("Scr.raw"), frame);

    const QImage shown = form.Image1->Picture();
    ASSERT_EQ(shown.size(), QSize(720, 576));
    EXPECT_EQ(Bit->Depth(), expectedDepth);
    int wrong = 0;
    for (int y = 0; y < 576; ++y)
        for (int x = 0; x < 720; ++x) {
            const QRgb want = FramePixel(frame, x, y);
            const QRgb got = shown.pixel(x, y);
            // At depth 16 only the top 5, 6 and 5 bits of red, green and blue survive, so only
            // those are compared.
            const bool same = expectedDepth == 24
                                  ? got == want
                                  : (qRed(got) >> 3 == qRed(want) >> 3 &&
                                     qGreen(got) >> 2 == qGreen(want) >> 2 &&
                                     qBlue(got) >> 3 == qBlue(want) >> 3);
            // Only the first four wrong pixels are reported; the total is checked afterwards.
            if (!same && ++wrong < 5)
                ADD_FAILURE() << "pixel " << x << "," << y;
        }
    EXPECT_EQ(wrong, 0);

    saveAs(form, "shot");
    const std::vector<std::uint8_t> file = ReadFile("shot.bmp");
    // 54 bytes of headers, plus 12 bytes for three colour masks at depth 16.
    const std::size_t offset = expectedDepth == 24 ? 54 : 66;
    const std::vector<std::uint8_t> rows = expectedRows(frame, expectedDepth);
    ASSERT_EQ(file.size(), offset + rows.size());
    // 54 + 720×576×3 = 1,244,214 at depth 24; 66 + 720×576×2 = 829,506 at depth 16.
    EXPECT_EQ(file.size(), expectedDepth == 24 ? 1244214u : 829506u);
    EXPECT_EQ(le32(file, 10), offset);
    EXPECT_EQ(le32(file, 18), 720u);
    EXPECT_EQ(le32(file, 22), 576u);
    if (expectedDepth == 16) {
        // Offset 30 is the compression field. 3 means bit fields, whose red, green and blue masks
        // follow at 54, 58 and 62.
        EXPECT_EQ(le32(file, 30), 3u);
        EXPECT_EQ(le32(file, 54), 0xF800u);
        EXPECT_EQ(le32(file, 58), 0x07E0u);
        EXPECT_EQ(le32(file, 62), 0x001Fu);
    }
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), file.begin() + offset))
        << "pixel rows differ from the frame";
    // The work directory must still be the current one after the download and the save.
    EXPECT_EQ(QDir::currentPath(), dir.path());
}

} // namespace testsupport
