/*
 * Builds the program's modal boxes. Each one is a MessageBox, which centres itself on the primary
 * screen after Qt's own show handling. Each is captioned with the global application's Title, or
 * is left empty when no application object exists. ExceptionBox reports whether OK was the button
 * clicked.
 */
#include "gui/Dialogs.h"

#include "gui/Application.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

namespace gui {

void CentreOnScreen(QWidget &window)
{
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        // The frame geometry includes the window's frame, so the whole window, not only its client
        // part, lands in the middle.
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->geometry().center());
        window.move(frame.topLeft());
    }
}

void MessageBox::showEvent(QShowEvent *event)
{
    QMessageBox::showEvent(event);
    // Centring comes after the base handler, so this move is the last placement made.
    CentreOnScreen(*this);
}

static QString title()
{
    return ::Application ? ::Application->Title : QString();
}

void ShowMessage(const QString &text)
{
    MessageBox box(QMessageBox::Information, title(), text);
    box.setTextFormat(Qt::PlainText);
    QPushButton *ok = box.addButton(QStringLiteral("&OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

QString ExceptionBoxText(const QString &message)
{
    QString shown = message;
    // A message such as "Disk full" becomes "Disk full.", followed by a blank line and the two
    // instruction lines. An empty message gets no full stop.
    if (!shown.isEmpty() && !shown.endsWith(QLatin1Char('.')))
        shown += QLatin1Char('.');
    return QStringLiteral("%1%2Press Ok to ignore and risk data corruption.%3"
                          "Press Cancel to kill the program.")
        .arg(shown, QStringLiteral("\n\n"), QStringLiteral("\n"));
}

bool ExceptionBox(const QString &message)
{
    MessageBox box(QMessageBox::Critical, title(), ExceptionBoxText(message));
    // A message such as 'Unable to open file "<b>"' is shown as it reads.
    box.setTextFormat(Qt::PlainText);
    QPushButton *ok = box.addButton(QStringLiteral("&OK"), QMessageBox::AcceptRole);
    QPushButton *cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(ok);
    // Escape picks Cancel, so dismissing the box never means going on.
    box.setEscapeButton(cancel);
    box.exec();
    // Any outcome other than a click on OK, including a close with no button, gives false.
    return box.clickedButton() == ok;
}

} // namespace gui
