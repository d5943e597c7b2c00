#include "gui/DestRect.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    int pw, ph, cw, ch;
    gui::Placement how;
    gui::Rect want;
};

constexpr gui::Placement kImage1{true, true, false};

TEST(DestRect, FollowsTheImageAreaRule)
{
    const Case cases[] = {
        // The image area's own settings: stretched, proportional, top-left.
        {720, 576, 723, 571, kImage1, {0, 0, 713, 571}}, // height fit: 578 > 571
        {360, 288, 723, 571, kImage1, {0, 0, 713, 571}}, // small pictures are enlarged
        {723, 571, 723, 571, kImage1, {0, 0, 723, 571}}, // equal height keeps the width fit
        {1000, 100, 723, 571, kImage1, {0, 0, 723, 72}}, // 72.3 truncated
        {0, 576, 723, 571, kImage1, {0, 0, 723, 571}},   // zero size: the whole area
        {720, 0, 723, 571, kImage1, {0, 0, 723, 571}},
        {720, 576, 0, 0, kImage1, {0, 0, 0, 0}},
        // The other settings.
        {100, 50, 723, 571, {false, false, false}, {0, 0, 100, 50}},
        {100, 50, 723, 571, {false, true, false}, {0, 0, 100, 50}},  // fits: not scaled
        {1446, 571, 723, 571, {false, true, false}, {0, 0, 723, 285}}, // too wide: shrunk
        {100, 50, 723, 571, {true, false, false}, {0, 0, 723, 571}},
        {100, 50, 723, 571, {false, false, true}, {311, 260, 411, 310}},
        // Products beyond 32 bits.
        {2000000000, 3, 70000, 70000, kImage1, {0, 0, 70000, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pw << "x" << c.ph << " in " << c.cw << "x" << c.ch);
        EXPECT_EQ(gui::DestRect(c.pw, c.ph, c.cw, c.ch, c.how), c.want);
    }
}

} // namespace
