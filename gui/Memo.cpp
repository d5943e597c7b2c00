#include "gui/Memo.h"

#include <QStringDecoder>
#include <QTextBlock>

namespace gui {

QString ReceivedText(std::string_view bytes)
{
    // Stateless: a sequence cut off at the end is an error, not held back;
    // an initial byte order mark is a character like any other.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QString text = utf8(view);
    if (utf8.hasError())
        return QString::fromLatin1(view);
    return text;
}

namespace {

// The text area takes these as line breaks wherever they stand; a line is
// drawn without them (telnet ends its lines with CR LF, and a box redraws a
// line with a lone CR).
bool breaksTheDrawing(QChar c)
{
    return c == QLatin1Char('\r') || c == QChar::ParagraphSeparator || c == QChar(0xFDD0) ||
           c == QChar(0xFDD1);
}

QString drawn(QString line)
{
    line.removeIf(breaksTheDrawing);
    return line;
}

// The line as added, kept with the block that draws it.
struct HeldLine : QTextBlockUserData {
    explicit HeldLine(QString l) : line(std::move(l)) {}
    QString line;
};

} // namespace

Memo::Memo(QWidget *parent) : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WordWrap);
    setTabChangesFocus(true);
}

void Memo::Add(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList shown;
    for (const QString &line : lines)
        shown << drawn(line);
    const QString joined = shown.join(QLatin1Char('\n'));
    // The document keeps one block even when empty: the first item fills it.
    // Later on an empty document holds one empty item, which appendPlainText
    // would fill as well.
    if (!hasItems_ && document()->isEmpty())
        setPlainText(joined);
    else if (document()->isEmpty())
        appendPlainText(QLatin1Char('\n') + joined);
    else
        appendPlainText(joined);
    hasItems_ = true;

    // A line drawn without some of its characters keeps them with its block.
    QTextBlock block = document()->lastBlock();
    for (qsizetype i = lines.size() - 1; i >= 0 && block.isValid(); --i) {
        if (shown[i] != lines[i])
            block.setUserData(new HeldLine(lines[i]));
        block = block.previous();
    }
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
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
        const auto *held = dynamic_cast<const HeldLine *>(b.userData());
        lines << (held && drawn(held->line) == b.text() ? held->line : b.text());
    }
    return lines;
}

} // namespace gui
