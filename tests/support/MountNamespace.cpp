#include "support/MountNamespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace testsupport {

bool EnterPrivateMountNamespace()
{
    return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

} // namespace testsupport
