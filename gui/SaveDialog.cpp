#include "gui/SaveDialog.h"

#include "gui/Application.h"
#include "gui/Dialogs.h"
#include "sys/Files.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace gui {

namespace {

// Puts the working directory back when it goes, whatever the dialog did.
// Held by descriptor, so a folder renamed meanwhile is still found.
class KeepWorkingDirectory {
public:
    KeepWorkingDirectory() : fd_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~KeepWorkingDirectory()
    {
        if (fd_ >= 0) {
            [[maybe_unused]] const int rc = ::fchdir(fd_);
            ::close(fd_);
        }
    }
    KeepWorkingDirectory(const KeepWorkingDirectory &) = delete;
    KeepWorkingDirectory &operator=(const KeepWorkingDirectory &) = delete;

private:
    int fd_;
};

// "label | mask | label | mask ...": Qt's name filters, "label (mask)".
QStringList nameFilters(const QString &filter)
{
    QStringList out;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString mask = parts[i + 1].trimmed();
        mask.replace(QLatin1Char(';'), QLatin1Char(' '));
        out << parts[i] + QLatin1Char('(') + mask + QLatin1Char(')');
    }
    return out;
}

// Qt's own file dialog, but the typed text is taken as the name it reads:
// wildcards included, and a folder that does not exist is refused.
class FileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    QString chosen;

    void accept() override
    {
        const auto *entry = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!entry) {
            chosen = selectedFiles().value(0);
            QFileDialog::accept();
            return;
        }
        const QString typed = entry->text();
        if (typed.isEmpty())
            return;
        const QString full = QDir::cleanPath(directory().absoluteFilePath(typed));
        if (QFileInfo(full).isDir()) {
            // Into the folder, and stay open. Qt's own accept() would do the
            // same but goes by the list's selection, which may still hold the
            // folder shown.
            setDirectory(full);
            return;
        }
        if (typed.endsWith(QLatin1Char('/'))) {
            noSuchFolder(full);
            return;
        }
        chosen = full;
        QDialog::accept();
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        QFileDialog::showEvent(event);
        CentreOnScreen(*this);
    }

private:
    void noSuchFolder(const QString &path)
    {
        MessageBox box(QMessageBox::Warning, ::Application ? ::Application->Title : QString(),
                       QStringLiteral("The folder \"%1\" does not exist.").arg(path), {}, this);
        QPushButton *ok = box.addButton(QStringLiteral("&OK"), QMessageBox::AcceptRole);
        box.setDefaultButton(ok);
        box.setEscapeButton(ok);
        box.exec();
    }
};

} // namespace

bool SaveDialog::Execute()
{
    const KeepWorkingDirectory keep;

    FileDialog dialog(nullptr, Title, QDir::currentPath());
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite |
                      QFileDialog::HideNameFilterDetails);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setSizeGripEnabled(true);
    const QStringList filters = nameFilters(Filter);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        dialog.selectNameFilter(filters.value(FilterIndex - 1, filters.first()));
    }
    if (!FileName.isEmpty())
        dialog.selectFile(FileName);

    if (dialog.exec() != QDialog::Accepted || dialog.chosen.isEmpty())
        return false;
    FileName = ApplyDefaultExt(dialog.chosen, DefaultExt, [](const QString &name) {
        return sys::FileExists(QFile::encodeName(name).toStdString());
    });
    return true;
}

QString ApplyDefaultExt(const QString &path, const QString &defaultExt,
                        const std::function<bool(const QString &)> &exists)
{
    qsizetype nameStart = 0;
    for (const QChar separator : {u'/', u'\\', u':'})
        nameStart = std::max(nameStart, path.lastIndexOf(separator) + 1);
    if (path.indexOf(QLatin1Char('.'), nameStart) >= 0 || exists(path))
        return path;
    return path + defaultExt;
}

} // namespace gui
