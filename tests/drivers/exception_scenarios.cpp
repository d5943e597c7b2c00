// A program whose outcome is its exit status: it runs the main block with a
// form of its own and provokes one exception scenario, named by argv[1],
// answering its own boxes from a timer. Everything worth checking is printed.
//
//   cancel, escape, frame_close   a guarded handler throws; the box is
//                                 dismissed that way
//   second                        a second exception while the box is open
//   startup_ok, startup_cancel    the form's construction throws
//   terminating                   a handler throws after the window was closed
//   second_from_telnet ADDRESS    while the box is open, a capture from the
//                                 telnet box at ADDRESS, whose FTP server
//                                 serves a dump, throws in its receive event;
//                                 exits 77 where it cannot be set up
#include "unit1.h"

#include "gui/Application.h"
#include "support/FileRights.h"
#include "support/ModalBoxes.h"
#include "support/MountNamespace.h"
#include "sys/Errors.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

std::string scenario;
QString address; // of the telnet box, for second_from_telnet

// A form whose construction fails, after checking that the application
// already names it.
class FailingForm : public QWidget {
public:
    FailingForm();
};
FailingForm *Failing = nullptr;

FailingForm::FailingForm()
{
    std::printf("form named during construction: %d\n", Failing == this);
    throw sys::Exception("Form creation failed");
}

QString answerFor(const testsupport::SeenBox &box)
{
    // A box left open is offered again at every poll: count it once.
    static QWidget *last = nullptr;
    QWidget *open = QApplication::activeModalWidget();
    if (open == last)
        return {};
    last = open;
    std::printf("box: %s\n", box.title.toUtf8().constData());
    if (scenario == "cancel" || scenario == "startup_cancel")
        return QStringLiteral("Cancel");
    if (scenario == "startup_ok")
        return QStringLiteral("&OK");
    if (scenario == "escape")
        QTest::keyClick(open, Qt::Key_Escape);
    else if (scenario == "frame_close")
        open->windowHandle()->close();
    return {}; // "second", "second_from_telnet": the box stays open
}

void throwFromHandler(const char *message)
{
    Application->Guard([message] { throw sys::Exception(message); });
    std::printf("handler returned\n");
}

void failWhileTerminating()
{
    Application->Guard([] {
        Form1->windowHandle()->close();
        Application->ProcessMessages();
        std::printf("window shown after close: %d\n", Form1->isVisible());
        throw sys::Exception("Failure while terminating");
    });
    std::printf("handler returned\n");
}

// Scr.raw may be written and not read, in a working directory that keeps
// it: the capture's download writes it, and the decode's open fails. Root's
// way past the mode bits is given up for that, as a user who is not root has
// none.
bool makeTheDumpUnopenable()
{
    char here[PATH_MAX];
    if (!::getcwd(here, sizeof here) || !testsupport::EnterPrivateMountNamespace() ||
        ::mount("tmpfs", here, "tmpfs", 0, nullptr) != 0 || ::chdir(here) != 0)
        return false;
    const int file = ::open("Scr.raw", O_WRONLY | O_CREAT | O_CLOEXEC, 0200);
    if (file < 0)
        return false;
    ::close(file);
    if (!testsupport::SetImmutable(here, true))
        return false;
    // Given up for the rest of the driver's life.
    static testsupport::WithoutOverridingModeBits notRoot;
    return notRoot.ok();
}

// Clicks "Capture" for the box at `address`; the first failure comes once the
// connection stands, and the box's shell prompt after the box has opened.
void captureThenFail(const QString &address)
{
    Form1->Edit1->setText(address);
    Form1->Edit2->setText(QStringLiteral("box")); // the test's FTP server's user
    Form1->Edit3->setText(QStringLiteral("secret"));
    QTest::mouseClick(Form1->Button1, Qt::LeftButton);
    auto *connected = new QTimer(Form1);
    QObject::connect(connected, &QTimer::timeout, [connected] {
        if (Form1->Memo1->Lines().isEmpty())
            return;
        connected->stop();
        throwFromHandler("First failure");
    });
    connected->start(20);
}

void mainBlock()
{
    Application->Title = QStringLiteral("Vantry-Capture by Tarvik");
    Application->Initialize();
    if (scenario.rfind("startup_", 0) == 0) {
        Application->CreateForm(Failing);
        return;
    }
    Application->CreateForm(Form1);
    if (scenario == "terminating") {
        QTimer::singleShot(0, failWhileTerminating);
    } else if (scenario == "second_from_telnet") {
        QTimer::singleShot(0, [] { captureThenFail(address); });
    } else {
        QTimer::singleShot(0, [] { throwFromHandler("First failure"); });
        if (scenario == "second")
            QTimer::singleShot(500, [] { throwFromHandler("Second failure"); });
    }
    Application->Run();
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    testsupport::Watchdog watchdog(45);
    gui::Application application(argc, argv);
    scenario = argc > 1 ? argv[1] : "";
    if (scenario == "second_from_telnet") {
        // Only a box of the test's own, never the address the window starts with.
        address = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
        if (!address.startsWith(QStringLiteral("127."))) {
            std::printf("not a loopback address: %s\n", address.toLocal8Bit().constData());
            return 2;
        }
        if (!makeTheDumpUnopenable()) {
            std::printf("needs a mount namespace of its own\n");
            return 77;
        }
    }
    testsupport::BoxAnswerer answerer(answerFor);
    const int status = Application->RunMainBlock(mainBlock);
    if (scenario.rfind("startup_", 0) == 0)
        std::printf("form after construction failed: %s\n", Failing ? "set" : "null");
    std::printf("main block returned %d\n", status);
    return status;
}
