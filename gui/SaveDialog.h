#pragma once
// The save dialog: Qt's own (non-native) file dialog with the settings the
// caller makes, opened in the working directory, which it restores on close.

#include <QString>

#include <functional>

namespace gui {

class SaveDialog {
public:
    // "label | mask": the text before the bar labels the one filter, the
    // text after it, trimmed, is its mask.
    QString Filter;
    QString FileName;
    int FilterIndex = 1;
    QString DefaultExt;
    QString Title = QStringLiteral("Save file as");

    // Runs the dialog modally. True when a name was confirmed; FileName then
    // holds it as a full path, completed by the default-extension rule.
    bool Execute();
};

// The default-extension rule: a name with no '.' after its last '/', '\' or
// ':' gets the extension appended unless something of that name exists.
QString ApplyDefaultExt(const QString &path, const QString &defaultExt,
                        const std::function<bool(const QString &)> &exists);

} // namespace gui
