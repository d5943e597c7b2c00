#include "gui/Memo.h"

#include <QStringDecoder>
#include <QTextBlock>

#include <algorithm>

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
    // Also ends the undo history, which would keep every line ever added.
    setMaximumBlockCount(kMaxLines);
}

void Memo::Add(const QString &text)
{
    // Only what can be kept is split and drawn: a read of 64 KiB of line
    // feeds would otherwise make 65,537 lines only to drop most of them.
    // Counted with the break of its last line, the item is one longer.
    QStringView tail = text;
    if (tail.size() > kMaxChars - 1) {
        tail = tail.last(kMaxChars - 1);
        if (tail.front().isLowSurrogate())
            tail = tail.sliced(1);
    }
    QStringList lines = tail.toString().split(QLatin1Char('\n'));
    if (lines.size() > kMaxLines)
        lines.remove(0, lines.size() - kMaxLines);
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
    dropOldest();
}

void Memo::dropOldest()
{
    // Counted from the newest line back. A line drawn without some of its
    // characters holds them as well, so they count.
    qint64 chars = 0;
    int keep = 0;
    for (QTextBlock b = document()->lastBlock(); b.isValid(); b = b.previous()) {
        const auto *held = dynamic_cast<const HeldLine *>(b.userData());
        chars += std::max<qint64>(b.length(), held ? held->line.size() + 1 : 0);
        if (chars > kMaxChars && keep > 0)
            break;
        ++keep;
    }
    if (keep < document()->blockCount()) {
        // The document's own trimming, unlike lines removed through a cursor,
        // also gives back the room their text took in its buffer.
        document()->setMaximumBlockCount(keep);
        document()->setMaximumBlockCount(kMaxLines);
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
