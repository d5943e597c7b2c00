/*
 * Checks that gui::ApplyDefaultExt appends the default extension only when the last path component
 * has no dot and the name is not reported as existing. A dot in a directory part, including one
 * before a backslash, does not count, and a leading dot as in ".hidden" counts as an extension.
 */
#include "gui/SaveDialog.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(DefaultExt, IsAddedOnlyToANameWithoutExtensionThatNamesNothing)
{
    struct Case {
        const char *chosen;
        const char *saved;
    };
    const Case cases[] = {
        {"/home/u/shot", "/home/u/shot.bmp"},
        {"/home/u/existing", "/home/u/existing"},    // a file of that name is replaced
        {"/home/u/shot.png", "/home/u/shot.png"},
        {"/home/u/shot.", "/home/u/shot."},          // the '.' counts as an extension
        {"/home/u/my.pics/shot", "/home/u/my.pics/shot.bmp"},
        {"/home/u/.hidden", "/home/u/.hidden"},
        {"/home/u/my.pics\\shot", "/home/u/my.pics\\shot.bmp"},
        {"/home/u/c:shot", "/home/u/c:shot.bmp"},
        {"/home/u/*", "/home/u/*.bmp"},
        {"/home/u/*.bmp", "/home/u/*.bmp"},
    };
    // The existence check is faked with this set, so only "/home/u/existing" is present and every
    // other name counts as new.
    const std::set<QString> there = {QStringLiteral("/home/u/existing")};
    const auto exists = [&](const QString &name) { return there.count(name) > 0; };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chosen);
        // The extension is passed with its dot, so "shot" becomes "shot.bmp" with no dot added.
        EXPECT_EQ(gui::ApplyDefaultExt(QString::fromUtf8(c.chosen), QStringLiteral(".bmp"), exists),
                  QString::fromUtf8(c.saved));
    }
}

} // namespace
