#include "gui/Application.h"

#include "gui/Dialogs.h"
#include "sys/Errors.h"

#include <QApplication>
#include <QEventLoop>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <string_view>
#include <unistd.h>
#include <xcb/xcb.h>

gui::Application *Application = nullptr;

namespace gui {

Application::Application(int &argc, char **argv)
    : toolkit_(std::make_unique<QApplication>(argc, argv))
{
    // The main form's close ends the loop through Terminate(); Qt's own quit
    // would also end every modal box's loop.
    QApplication::setQuitOnLastWindowClosed(false);
    ::Application = this;
}

Application::~Application()
{
    releaseComponents();
    if (::Application == this)
        ::Application = nullptr;
}

void Application::Initialize()
{
    // Nothing to finish: the toolkit and the screen are up once the
    // QApplication exists, and no icon is registered.
}

void Application::adopt(QWidget *form)
{
    components_.push_back(form);
}

void Application::Run()
{
    if (QWidget *main = MainForm()) {
        main->show();
        // A window manager would hand the new window the keyboard; without
        // one nobody does, and the focus the form keeps for its first
        // control would never arrive.
        main->activateWindow();
    }
    QEventLoop loop;
    loop_ = &loop;
    if (!terminated_)
        loop.exec();
    loop_ = nullptr;
}

void Application::ProcessMessages()
{
    ++processMessagesCount_;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void Application::Terminate()
{
    terminated_ = true;
    if (loop_)
        loop_->exit();
}

void Application::releaseComponents() noexcept
{
    while (!components_.empty()) {
        QWidget *last = components_.back();
        components_.pop_back();
        delete last;
    }
}

void Application::Halt(int status)
{
    releaseComponents();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

std::optional<std::string> NoDisplayMessage(int argc, char **argv)
{
    // Read as Qt reads them: an option may also begin with two dashes.
    const char *env = std::getenv("QT_QPA_PLATFORM");
    std::string_view platform = env ? env : "";
    const char *display = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--"))
            arg.remove_prefix(1);
        if (arg == "-platform")
            platform = argv[++i];
        else if (arg == "-display")
            display = argv[++i];
    }
    if (!platform.empty() && platform != "xcb" && !platform.starts_with("xcb:"))
        return std::nullopt;
    if (!display)
        display = std::getenv("DISPLAY");

    const std::string how =
        "; give one with the DISPLAY variable (such as DISPLAY=:0) or the -display option.";
    if (!display || !*display)
        return "Vantrycapture needs an X display, and none is set" + how;
    xcb_connection_t *connection = xcb_connect(display, nullptr);
    const bool opened = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (opened)
        return std::nullopt;
    return "Vantrycapture needs an X display, and \"" + std::string(display) +
           "\" cannot be opened" + how;
}

ExceptionInfo DescribeException(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const sys::Exception &e) {
        return {QString::fromLatin1(e.className()), QString::fromUtf8(e.what())};
    } catch (const std::exception &e) {
        return {QStringLiteral("std::exception"), QString::fromUtf8(e.what())};
    } catch (...) {
        return {QStringLiteral("unknown"), QStringLiteral("Unknown exception")};
    }
}

namespace {

void logException(const ExceptionInfo &info)
{
    std::printf("Exception %s: %s\nStack trace:\n", info.className.toUtf8().constData(),
                info.message.toUtf8().constData());
    std::fflush(stdout);
    void *frames[64];
    const int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, STDOUT_FILENO);
}

} // namespace

void Application::HandleException(std::exception_ptr error) noexcept
{
    // A second failure while the box waits for its answer: there is no sane
    // way back, so the program ends.
    if (boxOpen_)
        Halt(0);
    const ExceptionInfo info = DescribeException(error);
    logException(info);
    if (terminated_)
        return;
    boxOpen_ = true;
    const bool ignore = ExceptionBox(info.message);
    boxOpen_ = false;
    if (!ignore)
        Halt(0);
}

int Application::RunMainBlock(const std::function<void()> &steps)
{
    try {
        steps();
    } catch (...) {
        const ExceptionInfo info = DescribeException(std::current_exception());
        logException(info);
        boxOpen_ = true;
        const bool ok = ExceptionBox(info.message);
        boxOpen_ = false;
        releaseComponents();
        return ok ? 217 : 0;
    }
    releaseComponents();
    return 0;
}

} // namespace gui
