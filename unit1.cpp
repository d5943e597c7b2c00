#include "unit1.h"

#include "gui/Application.h"
#include "gui/Dialogs.h"
#include "gui/SaveDialog.h"
#include "net/Ftp.h"
#include "sys/Files.h"

#include <QCloseEvent>
#include <QFile>
#include <QTimer>

#include <new>
#include <utility>

TForm1 *Form1 = nullptr;
std::string Start;
gui::Bitmap *Bit = nullptr;
std::vector<std::uint8_t> RawFB;

namespace {

const char *const kDumpCommand = "cat /dev/fb/0 > /tmp/Scr.raw\r\n";
const char *const kLocalDump = "Scr.raw";

std::string bytesOf(const QString &text) { return text.toUtf8().toStdString(); }

// A CR or LF in an entry would end the line it goes into early, and what
// follows would reach the box's shell or the FTP server as a line of its own.
bool holdsLineEnd(const QString &text)
{
    return text.contains(u'\r') || text.contains(u'\n');
}

} // namespace

// Marks the span in which RawFB and Bit must not change; clicks held back
// meanwhile run once it has ended.
class TForm1::BusyScope {
public:
    explicit BusyScope(TForm1 &form) : form_(form) { form_.captureBusy_ = true; }
    ~BusyScope()
    {
        form_.captureBusy_ = false;
        if (!form_.deferred_.empty())
            QTimer::singleShot(0, &form_, [f = &form_] {
                auto pending = std::move(f->deferred_);
                f->deferred_.clear();
                for (auto handler : pending)
                    (f->*handler)();
            });
    }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    TForm1 &form_;
};

TForm1::TForm1(QWidget *parent) : QWidget(parent), telnet1(new net::TelnetClient(this))
{
    setupUi(this);
    move(418, 143);
    Image1->Stretch = true;
    Image1->Proportional = true;
    Image1->Center = false;
    Button1->setFocus();
    telnet1->Port = 23;

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(telnet1, &net::TelnetClient::OnConnect, this, &TForm1::telnet1Connect);
    connect(telnet1, &net::TelnetClient::OnReceive, this, &TForm1::telnet1Receive);
    connect(telnet1, &net::TelnetClient::OnError, this, &TForm1::telnet1Error);
    connect(telnet1, &net::TelnetClient::OnDisconnect, this, &TForm1::telnet1Disconnect);

    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() { Bit = new gui::Bitmap(); }

void TForm1::closeEvent(QCloseEvent *event)
{
    // Only the main form's close ends the program; any other copy just hides.
    if (Application->MainForm() != this) {
        QWidget::closeEvent(event);
        return;
    }
    // The window stays until the event loop ends; a running handler finishes first.
    event->ignore();
    Application->Terminate();
}

bool TForm1::deferWhileBusy(void (TForm1::*handler)())
{
    if (!captureBusy_)
        return false;
    deferred_.push_back(handler);
    return true;
}

void TForm1::Button1Click()
{
    if (deferWhileBusy(&TForm1::Button1Click))
        return;
    Application->Guard([&] {
        // Refused before anything changes or goes out; the window stays as it was.
        for (const auto &[entry, label] :
             {std::pair{Edit1, "BoxIP"}, std::pair{Edit2, "User"}, std::pair{Edit3, "Password"}})
            if (holdsLineEnd(entry->text())) {
                gui::ShowMessage(QStringLiteral("The entry \"%1\" holds a line break (CR or "
                                                "LF). Remove it and press Capture again.")
                                     .arg(QLatin1StringView(label)));
                return;
            }
        Memo1->Clear();
        Label1->setText(QStringLiteral("Please Wait ....Working!!"));
        Label1->adjustSize();
        Label1->setVisible(true);
        Bit->FreeImage();
        Memo1->setVisible(true);
        Start.clear();
        telnet1->Host = bytesOf(Edit1->text());
        telnet1->Port = 23;
        telnet1->Connect();
    });
}

void TForm1::telnet1Connect()
{
    Application->Guard([&] {
        Memo1->Add(QStringLiteral("connected to ") + Edit1->text() + QStringLiteral(" on port 23"));
    });
}

void TForm1::telnet1Receive()
{
    Application->Guard([&] {
        std::string S;
        telnet1->GetMessage(S);
        Memo1->Add(gui::ReceivedText(S));
        if (Start == "1")
            return;
        // An entry that has gained a line end since the click is not sent;
        // the memo says so, and the dialogue goes on.
        const auto answer = [&](const QLineEdit *entry, const char *label) {
            if (holdsLineEnd(entry->text()))
                Memo1->Add(QStringLiteral("The entry \"%1\" holds a line break (CR or LF); it "
                                          "was not sent.")
                               .arg(QLatin1StringView(label)));
            else
                telnet1->SendMessage(bytesOf(entry->text()) + "\r\n");
        };
        if (PromptFound(S, "login"))
            answer(Edit2, "User");
        if (PromptFound(S, "word"))
            answer(Edit3, "Password");
        if (PromptFound(S, "#")) {
            Start = std::string("1");
            telnet1->SendMessage(kDumpCommand);
            sys::Sleep(kShellWaitMs);
            telnet1->Disconnect();
            capture();
        }
    });
}

void TForm1::telnet1Error(const std::string &message)
{
    Application->Guard([&] { dialogueEnded(gui::ReceivedText(message)); });
}

void TForm1::telnet1Disconnect()
{
    Application->Guard([&] { dialogueEnded(QStringLiteral("The box closed the connection.")); });
}

// Only a dialogue that ends before the dump command went out has failed;
// after it, we close the connection ourselves.
void TForm1::dialogueEnded(const QString &reason)
{
    if (Start == "1")
        return;
    Memo1->Add(reason);
    Label1->setText(QStringLiteral("Error!"));
    Label1->adjustSize();
}

void TForm1::capture()
{
    sys::DeleteFile(kLocalDump);
    // An old Scr.raw that could not be deleted must not pass for a new dump:
    // only one this download wrote, and wrote without a failure, is decoded.
    net::LocalFile fetched = net::LocalFile::Untouched;
    try {
        // One byte past the longest dump is enough for the decode to refuse
        // it as too large; a server that never stops fills no more disk.
        net::FtpClient ftp;
        ftp.SetFileCap(kLongestDump + 1);
        ftp.GetFile(bytesOf(Edit1->text()), "21", "/tmp/Scr.raw", kLocalDump,
                    bytesOf(Edit2->text()), bytesOf(Edit3->text()), &fetched);
    } catch (...) {
        gui::ShowMessage(QStringLiteral("error on ftp"));
    }
    if (fetched != net::LocalFile::Written || !sys::FileExists(kLocalDump)) {
        gui::ShowMessage(QStringLiteral("File not found!! FTP error or directory not writeable"));
        Label1->setText(QStringLiteral("Error!"));
        Label1->adjustSize();
        return;
    }
    decodeDump();
}

namespace {

// Reads Scr.raw into RawFB, one byte a read call, the window served after every
// 50th call. Returns why the dump cannot be decoded, or nothing when it can.
QString readDump()
{
    std::int32_t bytesRead = 0;
    {
        sys::FileStream stream(kLocalDump);
        // Refused before a byte is read: a FIFO or a device may never end, and
        // a huge file would hold the window for minutes and memory after that.
        if (!stream.IsRegularFile())
            return QStringLiteral(
                "The framebuffer dump Scr.raw is not a regular file; it was not read.");
        const std::int64_t fileLength = stream.Size();
        if (fileLength > kLongestDump)
            return QStringLiteral("The framebuffer dump Scr.raw holds %1 bytes, more than the %2 "
                                  "a dump may hold; it was not read.")
                .arg(fileLength)
                .arg(kLongestDump);
        RawFB.resize(static_cast<std::size_t>(fileLength) + kRawFBSlack);
        // A file that grows meanwhile is read as long as it was sized, so the
        // read ends inside RawFB; the bound above keeps I within 32 bits.
        stream.SetEnd(fileLength);
        // RawFB stays as sized until the capture ends (clicks wait), so its
        // address is taken once, not reloaded at each of the byte reads.
        std::uint8_t *const raw = RawFB.data();
        std::int32_t Readed = 1;
        stream.SetPosition(0);
        std::int32_t I = 0;
        while (Readed != 0) {
            // The window is served after every 50th read call, the one that
            // finds the end included; the calls between run as a short loop.
            for (int call = 0; call < 50 && Readed != 0; ++call) {
                Readed = stream.Read(raw + I, 1);
                ++I;
            }
            if (I % 50 == 0)
                Application->ProcessMessages();
        }
        bytesRead = I - 1; // the call that found the end counts in I
    }
    // Judged by what was read, not by the length at the open: a file cut
    // short meanwhile, or a read error, ends the read early, and the elements
    // behind the bytes read would still hold an earlier capture's. RawFB
    // shrinks in place, so the 20 behind keep what they held.
    RawFB.resize(static_cast<std::size_t>(bytesRead) + kRawFBSlack);
    // The decode reads up to the third byte of the last pixel; a dump too
    // short for that would make it read past RawFB.
    if (bytesRead < kShortestDump)
        return QStringLiteral("The framebuffer dump Scr.raw holds %1 bytes; at least %2 are needed "
                              "for a %3 x %4 picture.")
            .arg(bytesRead)
            .arg(kShortestDump)
            .arg(kFrameWidth)
            .arg(kFrameHeight);
    return {};
}

// Draws the first 720 x 576 pixels of RawFB into Bit one at a time, the
// window served after each row.
void drawDump()
{
    std::int32_t I = 0;
    Bit->FreeImage();
    Bit->SetWidth(kFrameWidth);
    Bit->SetHeight(kFrameHeight);
    gui::BitmapCanvas &canvas = Bit->Canvas();
    const std::uint8_t *const raw = RawFB.data(); // unchanged until the capture ends
    for (std::int32_t Row = 0; Row < kFrameHeight; ++Row) {
        for (std::int32_t Column = 0; Column < kFrameWidth; ++Column) {
            // Blue, green, red in the file; red in the low byte of the colour.
            const gui::TGraphicsColor color = (gui::TGraphicsColor{raw[I]} << 16) +
                                              (gui::TGraphicsColor{raw[I + 1]} << 8) + raw[I + 2];
            canvas.SetPixel(Column, Row, color);
            I += kBytesPerPixel;
        }
        Application->ProcessMessages();
    }
}

} // namespace

void TForm1::decodeDump()
{
    BusyScope busy(*this);
    QString refusal;
    try {
        refusal = readDump();
        if (refusal.isEmpty())
            drawDump();
    } catch (const std::bad_alloc &) {
        // Under a memory limit: told like any other unusable dump, and the
        // window carries on.
        refusal = QStringLiteral("There is not enough memory to read and show the framebuffer "
                                 "dump Scr.raw.");
    }
    if (!refusal.isEmpty()) {
        gui::ShowMessage(refusal);
        Label1->setText(QStringLiteral("Error!"));
        Label1->adjustSize();
        return;
    }

    Memo1->setVisible(false);
    Image1->SetPicture(Bit->Picture());
    Image1->Refresh();
    Label1->setVisible(false);
}

void TForm1::Button2Click()
{
    if (deferWhileBusy(&TForm1::Button2Click))
        return;
    Application->Guard([&] {
        gui::SaveDialog SD;
        SD.Filter = QStringLiteral("*.bmp | *.bmp");
        SD.FileName = QStringLiteral("*.bmp");
        SD.FilterIndex = 1;
        SD.DefaultExt = QStringLiteral(".bmp");
        if (SD.Execute() && !SD.FileName.isEmpty())
            Bit->SaveToFile(QFile::encodeName(SD.FileName).toStdString());
    });
}
