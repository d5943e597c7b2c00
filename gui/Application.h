#pragma once
// The application object: title, start-up, the event loop, and the report of
// every exception that escapes one of our handlers.
//
// Qt does not let an exception unwind through its own frames, so every handler
// of ours runs its body through Guard(), which catches at that boundary and
// hands the exception to the exception box.

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

class QApplication;
class QEventLoop;
class QWidget;

namespace gui {

class Application {
public:
    // Starts the toolkit with the process's arguments, which only it reads.
    Application(int &argc, char **argv);
    ~Application();
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;

    // The caption of every message box and of the exception box; never the
    // main window's.
    QString Title;

    void Initialize();

    // Makes a form that the application owns; the first one made is the main
    // form. ref names the form from the start of its construction, so code the
    // constructor runs already finds it there; if the construction throws, ref
    // is null and the exception goes on.
    template <class Form> void CreateForm(Form *&ref)
    {
        void *memory = ::operator new(sizeof(Form));
        ref = static_cast<Form *>(memory);
        try {
            ::new (memory) Form();
        } catch (...) {
            ref = nullptr;
            ::operator delete(memory);
            throw;
        }
        adopt(ref);
    }
    // The first form CreateForm made: closing it ends the program.
    QWidget *MainForm() const { return components_.empty() ? nullptr : components_.front(); }

    // Shows the main form and serves events until Terminate().
    void Run();
    // Serves every pending event and returns once none is left.
    void ProcessMessages();
    // How many times ProcessMessages has been called: the tests read the
    // capture's pumping cadence from it.
    std::uint64_t ProcessMessagesCount() const { return processMessagesCount_; }
    // Ends the event loop once control is back in it; a running handler
    // runs to its end first.
    void Terminate();
    bool Terminated() const { return terminated_; }

    // Runs one handler's body; whatever it throws is reported here.
    template <class Body> void Guard(Body &&body) noexcept
    {
        try {
            body();
        } catch (...) {
            HandleException(std::current_exception());
        }
    }
    void HandleException(std::exception_ptr error) noexcept;

    // Runs the main block's steps; returns the process's exit status.
    // An exception during start-up is shown in the exception box: OK gives
    // 217, Cancel 0.
    int RunMainBlock(const std::function<void()> &steps);

    // Ends the program at once: owned components released, last one first,
    // then the process exits with the given status.
    [[noreturn]] void Halt(int status);

private:
    void adopt(QWidget *form);
    void releaseComponents() noexcept;

    std::unique_ptr<QApplication> toolkit_;
    std::vector<QWidget *> components_;
    QEventLoop *loop_ = nullptr;
    bool terminated_ = false;
    bool boxOpen_ = false;
    std::uint64_t processMessagesCount_ = 0;
};

// Qt's X11 plugin aborts the process, with a core dump, when it cannot open
// the display; so before the toolkit starts, the display it would use (its
// -display option, else DISPLAY) is tried. Returns the line to print when
// none can be opened; nothing when one can, or when Qt is told to use
// another platform than X11 (-platform, else QT_QPA_PLATFORM).
std::optional<std::string> NoDisplayMessage(int argc, char **argv);

// The message and class name of an exception, for the box and the log.
struct ExceptionInfo {
    QString className;
    QString message;
};
ExceptionInfo DescribeException(std::exception_ptr error);

} // namespace gui

// The one application object of the process.
extern gui::Application *Application;
