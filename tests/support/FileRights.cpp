/*
 * Changes what a file or folder lets even root do. One function flips the immutable attribute
 * through the file-attribute ioctls. A scoped object drops the calling thread's two
 * mode-bit-bypassing capabilities and puts the saved set back when it goes.
 */
#include "support/FileRights.h"

#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

bool SetImmutable(const std::string &path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    // The set is tried only when the open and the read both worked, and every other attribute flag
    // is written back as it was read.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        ::close(fd);
    return done;
}

WithoutOverridingModeBits::WithoutOverridingModeBits()
{
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    __user_cap_data_struct reduced[_LINUX_CAPABILITY_U32S_3];
    std::memcpy(reduced, saved_, sizeof reduced);
    // Only effective bits are cleared and the permitted ones stay, so the destructor's capset can
    // restore them.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        reduced[cap / 32].effective &= ~(1u << (cap % 32));
    ok_ = ok_ && ::syscall(SYS_capset, &header_, reduced) == 0;
}

WithoutOverridingModeBits::~WithoutOverridingModeBits()
{
    if (ok_)
        ::syscall(SYS_capset, &header_, saved_);
}

} // namespace testsupport
