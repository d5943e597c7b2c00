#include "net/TelnetProtocol.h"

namespace net {

TelnetProtocol::Result TelnetProtocol::Feed(std::string_view bytes) { return {std::string(bytes), {}}; }

std::string TelnetProtocol::Escape(std::string_view text) { return std::string(text); }

} // namespace net
