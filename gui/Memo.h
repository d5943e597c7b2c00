#pragma once
// The dialogue memo: a plain text area whose contents are a list of lines.

#include <QPlainTextEdit>
#include <QString>
#include <QStringList>

#include <string_view>

namespace gui {

// Received bytes as text, without loss: valid UTF-8 as UTF-8, anything else
// byte for byte as Latin-1 (a box that greets in Latin-1, a data byte 255).
QString ReceivedText(std::string_view bytes);

class Memo : public QPlainTextEdit {
    Q_OBJECT
public:
    // What the memo keeps of a dialogue, however much a box sends: the most
    // recent lines, the oldest going first. A login with a long message of
    // the day is a few hundred lines of some 80 characters, far inside both.
    static constexpr int kMaxLines = 10'000;
    // Characters of the kept lines, each counted with its line break and its
    // carriage returns; an item longer than this keeps its last part.
    static constexpr int kMaxChars = 1'000'000;

    explicit Memo(QWidget *parent = nullptr);

    // Adds text at the end as one item, starting on a new line; line feeds in
    // it start further lines, and carriage returns stay in the line. An empty
    // text adds an empty line.
    void Add(const QString &text);
    void Clear();
    // The lines as added, carriage returns included, however they are drawn;
    // a line the user has edited reads as it now stands.
    QStringList Lines() const;

private:
    void dropOldest();

    bool hasItems_ = false;
};

} // namespace gui
