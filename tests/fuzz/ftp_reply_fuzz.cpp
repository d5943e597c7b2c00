// The FTP reply reader over what a control connection might deliver. However
// the reads cut the bytes, the same replies come out; no reply and no line of
// one outgrows the caps; a failed reader stays failed. The passive-mode
// parsers read every reply that comes out.
//
// Input: the bytes, except that 0xFF h l b stands for h * 256 + l copies of
// b, so that a few input bytes make lines and replies of any size up to the
// caps and past them, to the byte.

#include "Fuzz.h"
#include "net/FtpReply.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using net::FtpReply;
using net::FtpReplyReader;

// Far enough past kMaxReplyBytes to reach every cap, short enough to stay quick.
constexpr std::size_t kMaxStream = 4 * net::kMaxReplyBytes;

std::string Expand(std::string_view in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size() && out.size() < kMaxStream; ++i) {
        if (static_cast<unsigned char>(in[i]) == 0xFF && i + 3 < in.size()) {
            const std::size_t count =
                static_cast<unsigned char>(in[i + 1]) * 256 + static_cast<unsigned char>(in[i + 2]);
            out.append(count, in[i + 3]);
            i += 3;
        } else {
            out.push_back(in[i]);
        }
    }
    if (out.size() > kMaxStream)
        out.resize(kMaxStream);
    return out;
}

struct Outcome {
    std::vector<FtpReply> replies;
    bool failed = false;
};

// Takes every reply as soon as it is complete; a failed reader answers once
// more and is left there.
Outcome ReadAll(const std::vector<std::string_view> &reads)
{
    FtpReplyReader reader;
    Outcome out;
    for (std::string_view read : reads) {
        reader.feed(read);
        while (std::optional<FtpReply> r = reader.next()) {
            out.replies.push_back(std::move(*r));
            if (reader.failed()) {
                out.failed = true;
                // Fed or not, it keeps answering the failed reply.
                reader.feed("220 more\r\n");
                const std::optional<FtpReply> again = reader.next();
                fuzz::Require(reader.failed(), "a failed reader recovered");
                fuzz::Require(again && again->code == 0 && again->text.empty(),
                              "a failed reader answered something other than code 0");
                return out;
            }
        }
    }
    fuzz::Require(!reader.failed(), "the reader failed without answering code 0");
    return out;
}

bool Same(const Outcome &a, const Outcome &b)
{
    if (a.failed != b.failed || a.replies.size() != b.replies.size())
        return false;
    for (std::size_t i = 0; i < a.replies.size(); ++i)
        if (a.replies[i].code != b.replies[i].code || a.replies[i].text != b.replies[i].text)
            return false;
    return true;
}

void CheckReply(const FtpReply &r, bool isFailure)
{
    fuzz::Require(r.code >= 0 && r.code <= 999, "a reply code outside 0..999");
    fuzz::Require(r.text.size() <= net::kMaxReplyBytes, "a reply beyond kMaxReplyBytes");
    if (isFailure) {
        fuzz::Require(r.code == 0 && r.text.empty(), "the failed reply carries a code or text");
        return;
    }
    fuzz::Require(!r.text.empty(), "an empty reply");
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = r.text.find('\n', start);
        const std::size_t length = (end == std::string::npos ? r.text.size() : end) - start;
        fuzz::Require(length <= net::kMaxReplyLine, "a reply line beyond kMaxReplyLine");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (r.code != 0) {
        const std::string digits = std::to_string(1000 + r.code).substr(1);
        fuzz::Require(r.text.compare(0, 3, digits) == 0,
                      "the code is not the text's first three digits");
    }

    if (const std::optional<int> port = net::ParseEpsvPort(r.text))
        fuzz::Require(*port >= 1 && *port <= 65535, "EPSV port outside 1..65535");
    if (const std::optional<net::PasvAddress> pasv = net::ParsePasv(r.text))
        fuzz::Require(pasv->port >= 1 && pasv->port <= 65535, "PASV port outside 1..65535");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const std::string_view in(reinterpret_cast<const char *>(bytes), size);
    const std::string stream = Expand(in);

    const Outcome whole = ReadAll({stream});
    for (std::size_t i = 0; i < whole.replies.size(); ++i)
        CheckReply(whole.replies[i], whole.failed && i + 1 == whole.replies.size());

    const Outcome cut = ReadAll(fuzz::Cut(stream, in, fuzz::Reads::UpToCaps));
    fuzz::Require(Same(cut, whole), "replies differ when the reads are cut");

    // A byte at a time reaches every cut, the one between CR and LF at the cap too.
    if (stream.size() <= 2 * net::kMaxReplyLine + 64) {
        std::vector<std::string_view> oneByOne;
        for (std::size_t i = 0; i < stream.size(); ++i)
            oneByOne.push_back(std::string_view(stream).substr(i, 1));
        fuzz::Require(Same(ReadAll(oneByOne), whole), "replies differ when fed a byte at a time");
    }
    return 0;
}
