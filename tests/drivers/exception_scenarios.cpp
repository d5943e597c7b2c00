// A program whose outcome is its exit status: it runs the main block with a
// form of its own and provokes one exception scenario, named by argv[1],
// answering its own boxes from a timer. Everything worth checking is printed.
//
//   cancel, escape, frame_close   a guarded handler throws; the box is
//                                 dismissed that way
//   second                        a second exception while the box is open
//   startup_ok, startup_cancel    the form's construction throws
//   terminating                   a handler throws after the window was closed
#include "unit1.h"

#include "gui/Application.h"
#include "support/ModalBoxes.h"
#include "sys/Errors.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <string>

namespace {

std::string scenario;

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
    return {}; // "second": the box stays open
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
    testsupport::BoxAnswerer answerer(answerFor);
    const int status = Application->RunMainBlock(mainBlock);
    if (scenario.rfind("startup_", 0) == 0)
        std::printf("form after construction failed: %s\n", Failing ? "set" : "null");
    std::printf("main block returned %d\n", status);
    return status;
}
