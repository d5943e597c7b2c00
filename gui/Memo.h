#pragma once
// The dialogue memo: a plain text area whose contents are a list of lines.

#include <QPlainTextEdit>
#include <QStringList>

namespace gui {

class Memo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit Memo(QWidget *parent = nullptr);

    // Adds text at the end as one item, starting on a new line; line feeds in
    // it start further lines. An empty text adds an empty line.
    void Add(const QString &text);
    void Clear();
    QStringList Lines() const;

private:
    bool hasItems_ = false;
};

} // namespace gui
