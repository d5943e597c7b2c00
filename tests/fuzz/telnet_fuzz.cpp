// The telnet parser over what a server might send. The same bytes must give
// the same data and replies however the reads cut them, and every reply must
// be a whole answer to negotiation: IAC, then WILL, WONT or DONT, then the option.

#include "Fuzz.h"
#include "net/TelnetProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using net::TelnetProtocol;

constexpr unsigned char kWill = 251;
constexpr unsigned char kWont = 252;
constexpr unsigned char kDont = 254;
constexpr unsigned char kIac = 255;

TelnetProtocol::Result FeedAll(const std::vector<std::string_view> &reads)
{
    TelnetProtocol protocol;
    TelnetProtocol::Result all;
    for (std::string_view read : reads) {
        TelnetProtocol::Result r = protocol.Feed(read);
        all.data += r.data;
        all.replies += r.replies;
    }
    return all;
}

bool RepliesWellFormed(const std::string &replies)
{
    if (replies.size() % 3 != 0)
        return false;
    for (std::size_t i = 0; i < replies.size(); i += 3) {
        const auto iac = static_cast<unsigned char>(replies[i]);
        const auto verb = static_cast<unsigned char>(replies[i + 1]);
        if (iac != kIac || (verb != kWill && verb != kWont && verb != kDont))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const std::string_view in(reinterpret_cast<const char *>(bytes), size);

    const TelnetProtocol::Result whole = FeedAll({in});
    fuzz::Require(whole.data.size() <= in.size(), "more data out than bytes in");
    fuzz::Require(RepliesWellFormed(whole.replies), "a reply that is no IAC WILL/WONT/DONT x");

    std::vector<std::string_view> oneByOne;
    for (std::size_t i = 0; i < in.size(); ++i)
        oneByOne.push_back(in.substr(i, 1));
    const TelnetProtocol::Result bytewise = FeedAll(oneByOne);
    fuzz::Require(bytewise.data == whole.data, "data differs when fed a byte at a time");
    fuzz::Require(bytewise.replies == whole.replies, "replies differ when fed a byte at a time");

    const TelnetProtocol::Result cut = FeedAll(fuzz::Cut(in, in, fuzz::Reads::Short));
    fuzz::Require(cut.data == whole.data, "data differs when the reads are cut");
    fuzz::Require(cut.replies == whole.replies, "replies differ when the reads are cut");

    // What SendMessage escapes reads back unchanged on a fresh connection.
    const TelnetProtocol::Result echoed = FeedAll({TelnetProtocol::Escape(in)});
    fuzz::Require(echoed.data == in, "escaped text does not read back as itself");
    fuzz::Require(echoed.replies.empty(), "escaped text draws replies");
    return 0;
}
