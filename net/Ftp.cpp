#include "net/Ftp.h"

namespace net {

bool FtpGetFile(const std::string &, const std::string &, const std::string &, const std::string &,
                const std::string &, const std::string &)
{
    return false;
}

} // namespace net
