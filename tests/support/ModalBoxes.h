#pragma once
// Answers the modal boxes a test provokes, as a user would, and records what
// each one showed. A watchdog ends a test that hangs on a box nobody answers.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace testsupport {

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;      // their captions, "&OK" and the like
    QString defaultButton;
};

// While it lives, every QMessageBox that becomes the active modal widget is
// recorded and answered by pressing the button whose caption `choose`
// returns (an empty answer leaves the box open for the test to handle).
class BoxAnswerer : public QObject {
    Q_OBJECT
public:
    using Chooser = std::function<QString(const SeenBox &)>;
    explicit BoxAnswerer(Chooser choose = [](const SeenBox &b) { return b.buttons.value(0); });

    std::vector<SeenBox> seen;
    QStringList texts() const;

private:
    void poll();

    Chooser choose_;
    QTimer timer_;
    // Guarded: the next box may well be built where the last one stood.
    QPointer<QMessageBox> answered_;
};

// Ends the process with a message if the test has not finished in time.
class Watchdog {
public:
    explicit Watchdog(int seconds);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Serves events until the condition holds or the time runs out; returns the
// condition's last value. The default is far beyond what a sanitizer build on
// a busy machine needs, and costs nothing while the condition comes true.
bool WaitUntil(const std::function<bool()> &condition, int timeoutMs = 20000);

} // namespace testsupport
