#pragma once
// The telnet protocol without I/O (RFC 854): bytes of one read go in, data
// bytes and the replies to the server's option negotiation come out.

#include <string>
#include <string_view>

namespace net {

class TelnetProtocol {
public:
    struct Result {
        std::string data;    // the bytes meant for the user
        std::string replies; // negotiation replies, in the order they arose
    };

    // Parses one read; a command cut short by its end is completed by the next.
    Result Feed(std::string_view bytes);

    // What SendMessage puts on the wire: every byte 255 doubled, nothing added.
    static std::string Escape(std::string_view text);

private:
    enum class State { Data, Iac, Verb, Subnegotiation, SubnegotiationIac };

    static void answer(unsigned char verb, unsigned char option, std::string &replies);

    State state_ = State::Data;
    unsigned char verb_ = 0;
};

} // namespace net
