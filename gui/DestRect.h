#pragma once
// Where an image area draws its picture: a pure rule of the picture's size,
// the area's client size and the area's three placement settings.

#include <cstdint>

namespace gui {

struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0; // right, bottom exclusive
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    friend bool operator==(const Rect &, const Rect &) = default;
};

struct Placement {
    bool stretch = false;
    bool proportional = false;
    bool center = false;
};

constexpr Rect DestRect(std::int32_t pw, std::int32_t ph, std::int32_t cw, std::int32_t ch,
                        Placement how)
{
    std::int32_t w = pw;
    std::int32_t h = ph;
    if (how.stretch || (how.proportional && (pw > cw || ph > ch))) {
        if (how.proportional && pw > 0 && ph > 0) {
            // Fit the width first; fit the height only when that overflows.
            w = cw;
            h = static_cast<std::int32_t>(std::int64_t{ph} * cw / pw);
            if (h > ch) {
                h = ch;
                w = static_cast<std::int32_t>(std::int64_t{pw} * ch / ph);
            }
        } else {
            w = cw;
            h = ch;
        }
    }
    Rect r{0, 0, w, h};
    if (how.center) {
        const std::int32_t dx = (cw - w) / 2;
        const std::int32_t dy = (ch - h) / 2;
        r = {dx, dy, dx + w, dy + h};
    }
    return r;
}

} // namespace gui
