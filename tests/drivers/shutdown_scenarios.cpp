// A program that runs the real main block with the real window and closes
// that window the way a window manager does, in the scenario named by argv[1]:
//
//   focus-at-start         which control holds the keyboard once the window
//                          is up
//   close-during-handler   the window is closed while a handler still pumps
//                          events; the handler must finish first
//   telnet-open ADDRESS    telnet1 holds a connection to ADDRESS:23 (a
//                          listener of this program) when the window closes
//
// What is worth checking is printed; the exit status is the main block's.
#include "unit1.h"

#include "gui/Application.h"
#include "support/ModalBoxes.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string scenario;
std::string address;
int listener = -1;
int peer = -1;

void closeWindow()
{
    Form1->windowHandle()->close();
}

void closeDuringHandler()
{
    Application->Guard([] {
        closeWindow();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 300) {
            Application->ProcessMessages();
            QThread::msleep(10);
        }
        std::printf("window shown while the handler runs: %d\n", Form1->isVisible());
        std::printf("handler finished\n");
    });
}

// Whatever an event finds, the form's own creation step has already run.
void reportFocusOnceActive()
{
    std::printf("FormCreate ran before the first event: %d\n", Bit != nullptr);
    auto *poller = new QTimer(Form1);
    QElapsedTimer clock;
    clock.start();
    QObject::connect(poller, &QTimer::timeout, [poller, clock] {
        if (!Form1->isActiveWindow() && clock.elapsed() < 20000)
            return;
        poller->stop();
        QWidget *focus = QApplication::focusWidget();
        std::printf("keyboard on: %s\n",
                    focus ? focus->objectName().toUtf8().constData() : "nothing");
        closeWindow();
    });
    poller->start(10);
}

bool listenOnTelnetPort()
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(23);
    if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1)
        return false;
    return ::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
           ::listen(listener, 1) == 0;
}

// True when the peer has closed its end: readable with nothing to read.
bool peerClosed(int timeoutMs)
{
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return false;
    char byte;
    return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
}

// Waits for the connection to stand on both ends, then closes the window.
void closeOnceConnected()
{
    auto *poller = new QTimer(Form1);
    QObject::connect(poller, &QTimer::timeout, [poller] {
        if (peer < 0)
            peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0 || !Form1->telnet1->Connected())
            return;
        poller->stop();
        std::printf("connected; peer open before the close: %d\n", !peerClosed(0));
        closeWindow();
    });
    poller->start(10);
}

void mainBlock()
{
    Application->Title = QStringLiteral("Vantry-Capture by Tarvik");
    Application->Initialize();
    Application->CreateForm(Form1);
    if (scenario == "focus-at-start") {
        QTimer::singleShot(0, reportFocusOnceActive);
    } else if (scenario == "close-during-handler") {
        QTimer::singleShot(0, closeDuringHandler);
    } else if (scenario == "telnet-open") {
        if (!listenOnTelnetPort()) {
            std::printf("cannot listen on %s:23\n", address.c_str());
            std::_Exit(3);
        }
        Form1->telnet1->Host = address;
        Form1->telnet1->Port = 23;
        Form1->telnet1->Connect();
        closeOnceConnected();
    }
    Application->Run();
    std::printf("event loop ended\n");
    if (peer >= 0)
        std::printf("peer open when the loop ended: %d\n", !peerClosed(0));
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    testsupport::Watchdog watchdog(45);
    gui::Application application(argc, argv);
    scenario = argc > 1 ? argv[1] : "";
    address = argc > 2 ? argv[2] : "";
    const int status = Application->RunMainBlock(mainBlock);
    if (peer >= 0)
        std::printf("peer closed once the window was released: %d\n", peerClosed(10000));
    std::printf("main block returned %d\n", status);
    return status;
}
