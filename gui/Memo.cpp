#include "gui/Memo.h"

#include <QTextBlock>

namespace gui {

Memo::Memo(QWidget *parent) : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WordWrap);
    setTabChangesFocus(true);
}

void Memo::Add(const QString &text)
{
    // The document keeps one block even when empty: the first item fills it.
    if (document()->isEmpty() && document()->blockCount() == 1 && !hasItems_)
        setPlainText(text);
    else
        appendPlainText(text);
    hasItems_ = true;
}

void Memo::Clear()
{
    clear();
    hasItems_ = false;
}

QStringList Memo::Lines() const
{
    if (!hasItems_ && document()->isEmpty())
        return {};
    QStringList lines;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        lines << b.text();
    return lines;
}

} // namespace gui
