#include "net/TelnetProtocol.h"

namespace net {

namespace {

constexpr unsigned char kSe = 240;
constexpr unsigned char kSb = 250;
constexpr unsigned char kWill = 251;
constexpr unsigned char kWont = 252;
constexpr unsigned char kDo = 253;
constexpr unsigned char kDont = 254;
constexpr unsigned char kIac = 255;

// Echo (RFC 857), Suppress Go Ahead (RFC 858) and 133, the options we agree to.
constexpr bool known(unsigned char option)
{
    return option == 1 || option == 3 || option == 133;
}

} // namespace

void TelnetProtocol::answer(unsigned char verb, unsigned char option, std::string &replies)
{
    // Every request is answered anew, even one that repeats what was agreed.
    unsigned char reply = 0;
    switch (verb) {
    case kWill:
        reply = known(option) ? 0 : kDont;
        break;
    case kDo:
        reply = known(option) ? kWill : kWont;
        break;
    case kDont:
        reply = known(option) ? kWont : 0;
        break;
    default: // WONT needs no answer either way
        break;
    }
    if (reply != 0) {
        replies.push_back(static_cast<char>(kIac));
        replies.push_back(static_cast<char>(reply));
        replies.push_back(static_cast<char>(option));
    }
}

TelnetProtocol::Result TelnetProtocol::Feed(std::string_view bytes)
{
    Result out;
    std::size_t run = 0; // where the current run of data bytes began

    // The byte after an IAC; also reached from inside a subnegotiation that
    // the server left without IAC SE.
    const auto command = [&](unsigned char b, std::size_t at) {
        run = at + 1;
        if (b == kIac) {
            out.data.push_back(static_cast<char>(kIac));
            state_ = State::Data;
        } else if (b >= kWill) {
            verb_ = b;
            state_ = State::Verb;
        } else if (b == kSb) {
            state_ = State::Subnegotiation;
        } else {
            // NOP, GA, DM, AYT, a stray SE and the like carry nothing for the user.
            state_ = State::Data;
        }
    };

    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        switch (state_) {
        case State::Data:
            if (b == kIac) {
                out.data.append(bytes.substr(run, i - run));
                state_ = State::Iac;
            }
            break;
        case State::Iac:
            command(b, i);
            break;
        case State::Verb:
            answer(verb_, b, out.replies);
            run = i + 1;
            state_ = State::Data;
            break;
        case State::Subnegotiation:
            if (b == kIac)
                state_ = State::SubnegotiationIac;
            break;
        case State::SubnegotiationIac:
            if (b == kSe) {
                run = i + 1;
                state_ = State::Data;
            } else if (b == kIac) {
                state_ = State::Subnegotiation; // a doubled 255 among the parameters
            } else {
                command(b, i);
            }
            break;
        }
    }
    if (state_ == State::Data)
        out.data.append(bytes.substr(run));
    return out;
}

std::string TelnetProtocol::Escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) == kIac) {
            out.append(text.substr(run, i + 1 - run));
            out.push_back(static_cast<char>(kIac));
            run = i + 1;
        }
    out.append(text.substr(run));
    return out;
}

} // namespace net
