#include "gui/Bmp.h"

#include "sys/Errors.h"

namespace gui {

std::vector<std::uint8_t> EncodeBmp(const QImage &, int)
{
    throw sys::EInvalidGraphic("not yet");
}

void WriteBmpFile(const std::string &, const std::vector<std::uint8_t> &)
{
    throw sys::EInvalidGraphic("not yet");
}

} // namespace gui
