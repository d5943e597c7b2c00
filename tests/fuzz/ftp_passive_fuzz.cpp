// The passive-mode parsers over any reply text: what they find is in range,
// and what they find reads back the same from the reply a server would send.

#include "Fuzz.h"
#include "net/FtpReply.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

// "h1.h2.h3.h4", each 0..255 written plainly; the four numbers come back in n.
bool DottedQuad(const std::string &host, int (&n)[4])
{
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= host.size() || host[pos] != '.')
                return false;
            ++pos;
        }
        const std::size_t start = pos;
        int value = 0;
        // Stopping at three digits keeps value at most 999, so "1234" halts after "123" and then
        // fails at the '.' check, and "256" fails the range test below.
        while (pos < host.size() && host[pos] >= '0' && host[pos] <= '9' && pos - start < 3)
            value = value * 10 + (host[pos++] - '0');
        const std::size_t digits = pos - start;
        // A leading zero is refused unless it is the whole field: "0" passes, while "01" or "007"
        // returns false.
        if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0'))
            return false;
        n[i] = value;
    }
    return pos == host.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(bytes), size);

    if (const std::optional<int> port = net::ParseEpsvPort(text)) {
        fuzz::Require(*port >= 1 && *port <= 65535, "EPSV port outside 1..65535");
        const std::string reply =
            "229 Entering Extended Passive Mode (|||" + std::to_string(*port) + "|)";
        // The port is rebuilt into a server-style 229 reply and must parse back to the same value.
        fuzz::Require(net::ParseEpsvPort(reply) == port, "EPSV port does not read back");
    }

    if (const std::optional<net::PasvAddress> pasv = net::ParsePasv(text)) {
        fuzz::Require(pasv->port >= 1 && pasv->port <= 65535, "PASV port outside 1..65535");
        int n[4];
        fuzz::Require(DottedQuad(pasv->host, n), "PASV host is no dotted quad of 0..255");
        // The port goes out as high and low bytes: for 8080 the reply ends in 31,144, since 31 *
        // 256 + 144 = 8080.
        const std::string reply = "227 Entering Passive Mode (" + std::to_string(n[0]) + ',' +
                                  std::to_string(n[1]) + ',' + std::to_string(n[2]) + ',' +
                                  std::to_string(n[3]) + ',' + std::to_string(pasv->port / 256) +
                                  ',' + std::to_string(pasv->port % 256) + ')';
        const std::optional<net::PasvAddress> again = net::ParsePasv(reply);
        // Comparing hosts as strings requires ParsePasv to give the plain dotted form that
        // DottedQuad accepts.
        fuzz::Require(again && again->host == pasv->host && again->port == pasv->port,
                      "PASV address does not read back");
    }
    return 0;
}
