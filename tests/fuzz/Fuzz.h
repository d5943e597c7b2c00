#pragma once
// What the fuzz targets share: a check that stops the run with a message, and
// the cutting of one byte stream into the reads a socket might deliver.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

// libFuzzer takes the abort as a crash and keeps the input that caused it.
inline void Require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// How long the reads may grow: telnet commands are a few bytes, FTP lines
// and replies run to the reader's caps of kilobytes.
enum class Reads { Short, UpToCaps };

// Cuts stream into reads whose lengths come from the bytes of control, read
// from its last byte backwards: the fuzzer steers the cuts by changing the
// input's tail while its head still reads as protocol. A length of 0 makes
// one empty read; the read after it has at least one byte.
inline std::vector<std::string_view> Cut(std::string_view stream, std::string_view control,
                                         Reads reads)
{
    std::vector<std::string_view> out;
    if (control.empty()) {
        out.push_back(stream);
        return out;
    }
    std::size_t at = 0;
    std::size_t k = 0;
    bool lastEmpty = false;
    while (at < stream.size()) {
        const auto b = static_cast<unsigned char>(control[control.size() - 1 - k % control.size()]);
        ++k;
        std::size_t length = b & 31;
        if (reads == Reads::UpToCaps)
            length <<= 4 * (b >> 5 & 3); // times 1, 16, 256 or 4096
        if (length == 0 && !lastEmpty) {
            out.push_back(stream.substr(at, 0));
            lastEmpty = true;
            continue;
        }
        lastEmpty = false;
        length = length == 0 ? 1 : length;
        out.push_back(stream.substr(at, length));
        at += out.back().size();
    }
    return out;
}

} // namespace fuzz
