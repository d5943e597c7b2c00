/*
 * Three helpers driven by time: a Qt timer that answers message boxes on the GUI thread, a
 * watchdog thread that ends a hung process, and a loop that serves events until a condition holds.
 */
#include "support/ModalBoxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace testsupport {

BoxAnswerer::BoxAnswerer(Chooser choose) : choose_(std::move(choose))
{
    connect(&timer_, &QTimer::timeout, this, &BoxAnswerer::poll);
    timer_.start(20);
}

QStringList BoxAnswerer::texts() const
{
    QStringList out;
    for (const SeenBox &b : seen)
        out << b.text;
    return out;
}

void BoxAnswerer::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    // answered_ skips a box that has been answered but is still showing; a box given an empty
    // answer is recorded again on the next 20 ms tick.
    if (!box || box == answered_ || !box->isVisible())
        return;
    SeenBox s;
    s.title = box->windowTitle();
    s.text = box->text();
    s.icon = box->icon();
    for (QAbstractButton *b : box->buttons())
        s.buttons << b->text();
    if (QPushButton *d = box->defaultButton())
        s.defaultButton = d->text();
    seen.push_back(s);
    const QString answer = choose_(s);
    if (answer.isEmpty())
        return;
    answered_ = box;
    // Captions must match exactly, ampersand included; when none does, the box is marked answered
    // and left open.
    for (QAbstractButton *b : box->buttons())
        if (b->text() == answer) {
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
}

Watchdog::Watchdog(int seconds)
    : thread_([this, seconds] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
          while (!done_ && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (!done_) {
              std::fprintf(stderr, "watchdog: test still running after %d s\n", seconds);
              std::fflush(stderr);
              ::_exit(98);
          }
      })
{
}

Watchdog::~Watchdog()
{
    done_ = true;
    thread_.join();
}

bool WaitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

} // namespace testsupport
