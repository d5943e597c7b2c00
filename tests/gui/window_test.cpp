// The window as it comes up: its stored settings, the keyboard's path
// through it, and how the image area places a picture.
#include "unit1.h"

#include "gui/Application.h"
#include "gui/Bitmap.h"
#include "gui/ImageArea.h"
#include "gui/Memo.h"
#include "support/ModalBoxes.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <map>

using testsupport::Watchdog;

namespace {

// Each test builds a fresh TForm1. The watchdog is declared first, so it is constructed before the
// form and destroyed after it.
class Window : public testing::Test {
protected:
    // Shown, but not made the active window: tests beside this one on the same
    // X server would take the keyboard from it at any time. The control the
    // window gives the keyboard to is its focus widget all the same.
    void showWindow()
    {
        form.show();
        // Fails the test if the window is not exposed within 20 seconds; grabs and visibility
        // checks depend on it being mapped.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 20000));
    }

    Watchdog watchdog{60};
    TForm1 form;
};

// gui::Memo takes the QPlainTextEdit branch through qobject_cast; other kinds, such as
// gui::ImageArea, give an empty string, which matches the "" expected for Image1.
QString shownText(const QWidget *w)
{
    if (auto *b = qobject_cast<const QPushButton *>(w))
        return b->text();
    if (auto *e = qobject_cast<const QLineEdit *>(w))
        return e->text();
    if (auto *l = qobject_cast<const QLabel *>(w))
        return l->text();
    if (auto *m = qobject_cast<const QPlainTextEdit *>(w))
        return m->toPlainText();
    return {};
}

bool isPrivateLanIPv4(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    int octet[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        octet[i] = parts[i].toInt(&ok);
        if (!ok || octet[i] < 0 || octet[i] > 255 || parts[i] != QString::number(octet[i]))
            return false;
    }
    return octet[0] == 10 || (octet[0] == 172 && octet[1] >= 16 && octet[1] <= 31) ||
           (octet[0] == 192 && octet[1] == 168);
}

TEST_F(Window, ComesUpWithTheStoredSettings)
{
    // FormCreate has run inside the construction.
    ASSERT_NE(Bit, nullptr);
    // Before any capture the bitmap exists, but with zero size.
    EXPECT_EQ(Bit->Width(), 0);
    EXPECT_EQ(Bit->Height(), 0);

    showWindow();
    EXPECT_EQ(form.windowTitle(), "Vantry-OSD-Capture by Tarvik Linux64bit");
    // The window keeps its own caption rather than the Title that gui_main gives the application.
    EXPECT_NE(form.windowTitle(), Application->Title);
    EXPECT_EQ(form.pos(), QPoint(418, 143));
    EXPECT_EQ(form.geometry(), QRect(418, 143, 757, 679));
    // pos, geometry and frame geometry must all put the top-left at 418,143.
    EXPECT_EQ(form.frameGeometry().topLeft(), QPoint(418, 143));

    struct Component {
        QWidget *widget;
        const char *name, *className;
        QRect geometry;
        const char *text;
        bool shown;
    };
    // A null text skips the text check: Edit1's stored value is checked only for its range,
    // further down. Label1 and Memo1 start hidden. The memo covers the image area from the same
    // corner but is 5 pixels taller.
    const Component components[] = {
        {form.Button1, "Button1", "QPushButton", {640, 8, 99, 25}, "Capture", true},
        {form.Button2, "Button2", "QPushButton", {640, 56, 99, 25}, "Save Image", true},
        {form.Edit1, "Edit1", "QLineEdit", {16, 32, 152, 23}, nullptr, true},
        {form.Edit2, "Edit2", "QLineEdit", {224, 32, 142, 23}, "root", true},
        {form.Edit3, "Edit3", "QLineEdit", {432, 32, 136, 23}, "", true},
        {form.Image1, "Image1", "gui::ImageArea", {16, 88, 723, 571}, "", true},
        {form.Label1, "Label1", "QLabel", {152, 64, 177, 17}, "Please Wait ... Working!!", false},
        {form.Label2, "Label2", "QLabel", {16, 13, 44, 17}, "BoxIP", true},
        {form.Label3, "Label3", "QLabel", {224, 13, 35, 17}, "User", true},
        {form.Label4, "Label4", "QLabel", {432, 13, 72, 17}, "Password", true},
        {form.Memo1, "Memo1", "gui::Memo", {16, 88, 723, 576}, "", false},
    };
    for (const Component &c : components) {
        SCOPED_TRACE(c.name);
        // The object name must find the very member pointer, so a renamed widget fails here.
        ASSERT_EQ(form.findChild<QWidget *>(c.name), c.widget);
        EXPECT_STREQ(c.widget->metaObject()->className(), c.className);
        EXPECT_EQ(c.widget->geometry(), c.geometry);
        if (c.text)
            EXPECT_EQ(shownText(c.widget), c.text);
        EXPECT_EQ(c.widget->isVisible(), c.shown);
    }
    EXPECT_TRUE(isPrivateLanIPv4(form.Edit1->text())) << form.Edit1->text().toStdString();

    for (QLabel *label : {form.Label1, form.Label2, form.Label3, form.Label4})
        EXPECT_FALSE(label->autoFillBackground()) << label->objectName().toStdString();

    // Scaling that keeps proportions, anchored at the top-left rather than centred: the drawing
    // test below depends on exactly these three flags.
    EXPECT_TRUE(form.Image1->Stretch);
    EXPECT_TRUE(form.Image1->Proportional);
    EXPECT_FALSE(form.Image1->Center);
    EXPECT_TRUE(form.Image1->Picture().isNull());

    // The memo lies above the image area when shown.
    EXPECT_GT(form.children().indexOf(form.Memo1), form.children().indexOf(form.Image1));
    EXPECT_FALSE(form.Memo1->isReadOnly());
    EXPECT_EQ(form.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(form.Memo1->wordWrapMode(), QTextOption::WordWrap);
    EXPECT_EQ(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_EQ(form.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

    // The standard telnet port, with no connection open at start.
    EXPECT_EQ(form.telnet1->Port, 23);
    EXPECT_FALSE(form.telnet1->Connected());
}

TEST_F(Window, PasswordIsMaskedButKeptAsTyped)
{
    showWindow();
    form.Edit3->setFocus();
    QTest::keyClicks(form.Edit3, "s3cret pw");
    EXPECT_EQ(form.Edit3->text(), "s3cret pw");
    const QString shown = form.Edit3->displayText();
    ASSERT_EQ(shown.size(), 9);
    // Masked means the same number of characters, all one repeated character, and not the typed
    // text itself.
    EXPECT_EQ(shown, QString(9, shown.front()));
    EXPECT_NE(shown.front(), QLatin1Char('s'));
}

TEST_F(Window, MemoWrapsAtWordsAndScrollsOnlyWhenFull)
{
    // Shown before the window, so it is visible from the first paint. 400 repetitions of "word "
    // make one 2000-character block.
    form.Memo1->show();
    showWindow();
    EXPECT_FALSE(form.Memo1->verticalScrollBar()->isVisible());
    // One long line of words wraps instead of scrolling sideways.
    form.Memo1->Add(QString("word ").repeated(400));
    QApplication::processEvents();
    EXPECT_FALSE(form.Memo1->horizontalScrollBar()->isVisible());
    // More than one laid-out line in the first block proves that the text wrapped.
    EXPECT_GT(form.Memo1->document()->firstBlock().layout()->lineCount(), 1);
    // 200 more lines overflow the memo's 576-pixel height, so only now may the vertical bar
    // appear.
    for (int i = 0; i < 200; ++i)
        form.Memo1->Add(QStringLiteral("line %1").arg(i));
    QApplication::processEvents();
    EXPECT_TRUE(form.Memo1->verticalScrollBar()->isVisible());
}

TEST_F(Window, FocusStartsOnCaptureAndTabWalksTheEntries)
{
    showWindow();
    EXPECT_EQ(form.focusWidget(), form.Button1);

    // Sends Tab to whatever holds focus and returns the new holder; this works without the window
    // being active, as showWindow notes.
    auto tab = [this] {
        QTest::keyClick(form.focusWidget(), Qt::Key_Tab);
        return form.focusWidget();
    };
    EXPECT_EQ(tab(), form.Button2);
    EXPECT_EQ(tab(), form.Edit1);
    EXPECT_EQ(tab(), form.Edit2);
    EXPECT_EQ(tab(), form.Edit3);
    EXPECT_EQ(tab(), form.Button1);

    // The memo joins after the password while shown, and hands Tab on.
    form.Memo1->show();
    // Focus is placed on the password field directly, so the next Tab starts from there.
    form.Edit3->setFocus();
    EXPECT_EQ(tab(), form.Memo1);
    EXPECT_EQ(tab(), form.Button1);
    // Tab moved focus out of the memo rather than typing a tab into it.
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
}

TEST_F(Window, ResizingMovesNothing)
{
    showWindow();
    std::map<QWidget *, QRect> before;
    // Direct children only: their geometries before any resize are the reference for every size
    // tried.
    for (QWidget *w : form.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        before[w] = w->geometry();
    // Smaller, larger, then the original 757x679. The 50 ms wait lets the resize events land
    // before the check.
    for (QSize size : {QSize(300, 200), QSize(1200, 1000), QSize(757, 679)}) {
        form.resize(size);
        QTest::qWait(50);
        for (const auto &[w, geometry] : before)
            EXPECT_EQ(w->geometry(), geometry)
                << w->objectName().toStdString() << " at " << size.width() << "x" << size.height();
    }
}

// What the screen shows of the image area, as the window paints it.
QImage areaOnScreen(TForm1 &form)
{
    // Repaint first so the grab shows the current picture; RGB32 gives the opaque QRgb values that
    // the tests compare against.
    form.Image1->Refresh();
    return form.grab(form.Image1->geometry()).toImage().convertToFormat(QImage::Format_RGB32);
}

TEST_F(Window, ImageAreaWithoutPictureShowsTheWindowBackground)
{
    showWindow();
    const QRgb background = form.palette().color(QPalette::Window).rgb();
    const QImage area = areaOnScreen(form);
    // Counts every pixel that differs; with no picture, the whole area must be the window colour.
    int other = 0;
    for (int y = 0; y < area.height(); ++y)
        for (int x = 0; x < area.width(); ++x)
            other += area.pixel(x, y) != background;
    EXPECT_EQ(other, 0);
}

TEST_F(Window, ImageAreaDrawsScaledFromItsTopLeftAndNothingBeyond)
{
    showWindow();
    const QRgb background = form.palette().color(QPalette::Window).rgb();
    const QRgb paint = qRgb(200, 0, 40);
    // The paint colour must differ from the background, or the inside/outside check could not tell
    // them apart.
    ASSERT_NE(paint, background);

    struct Case {
        QSize picture, drawn;
    };
    // Each picture is scaled by one factor, the smaller of 723/width and 571/height, and the other
    // side is truncated. For 720x576 the factor is 571/576, and 720*571/576 = 713.75, drawn as
    // 713. For 1000x100 the factor is 723/1000, and the height of 72.3 is drawn as 72.
    const Case cases[] = {
        {{720, 576}, {713, 571}}, // the box's frame: a 10-pixel strip stays free on the right
        {{360, 288}, {713, 571}}, // enlarged
        {{723, 571}, {723, 571}}, // fills the area
        {{1000, 100}, {723, 72}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.picture.width() << "x" << c.picture.height());
        QImage picture(c.picture, QImage::Format_RGB32);
        picture.fill(paint);
        form.Image1->SetPicture(picture);
        // The reported destination rectangle must agree with what is actually painted.
        EXPECT_EQ(form.Image1->DestRect(), (gui::Rect{0, 0, c.drawn.width(), c.drawn.height()}));

        const QImage area = areaOnScreen(form);
        // The grab covers exactly Image1's 723x571 geometry.
        ASSERT_EQ(area.size(), QSize(723, 571));
        int wrong = 0;
        for (int y = 0; y < area.height(); ++y)
            for (int x = 0; x < area.width(); ++x) {
                const bool inside = x < c.drawn.width() && y < c.drawn.height();
                // Every mismatch is counted, but only the first three are reported, so a wholly
                // wrong picture does not flood the output.
                if (area.pixel(x, y) != (inside ? paint : background) && ++wrong <= 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << (inside ? " inside" : " outside");
            }
        EXPECT_EQ(wrong, 0);
    }
}

} // namespace
