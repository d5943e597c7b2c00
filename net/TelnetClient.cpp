#include "net/TelnetClient.h"

namespace net {

struct TelnetClient::Connection {};

TelnetClient::TelnetClient(QObject *parent) : QObject(parent) {}
TelnetClient::~TelnetClient() = default;
bool TelnetClient::Connect() { return false; }
void TelnetClient::Disconnect() {}
int TelnetClient::GetMessage(std::string &text)
{
    text = std::move(store_);
    store_.clear();
    return static_cast<int>(text.size());
}
int TelnetClient::SendMessage(const std::string &) { return 0; }
bool TelnetClient::Connected() const { return false; }

} // namespace net
