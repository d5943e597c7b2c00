#include "gui/Application.h"

#include "gui/Dialogs.h"
#include "sys/Errors.h"

#include <QApplication>
#include <QEventLoop>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <unistd.h>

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
