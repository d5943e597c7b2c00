#pragma once
// The program's modal boxes, captioned with the application's title and
// centred on the screen.

#include <QMessageBox>
#include <QString>

namespace gui {

// Moves a window that is being shown to the middle of the screen: the
// program's boxes and dialogs stand there, not over the main window.
void CentreOnScreen(QWidget &window);

// A message box that centres itself on the screen rather than on a window.
class MessageBox : public QMessageBox {
    Q_OBJECT
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent *event) override;
};

// An information box with one "&OK" button; returns when it is dismissed.
void ShowMessage(const QString &text);

// The text of the exception box for an exception's message.
QString ExceptionBoxText(const QString &message);

// The exception box: true for OK (go on), false for Cancel, Escape or close.
bool ExceptionBox(const QString &message);

} // namespace gui
