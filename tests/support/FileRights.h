#pragma once
// What keeps a file in place while it can still be written, as a user other
// than root meets it: a folder whose entries can be neither removed nor
// added, and mode bits that hold for root too.

#include <linux/capability.h>

#include <string>

namespace testsupport {

// Sets or clears the immutable attribute of a folder (or file); false where
// its file system or the process's rights do not allow it.
bool SetImmutable(const std::string &path, bool on);

// Root's way past the mode bits, taken from the calling thread while this
// lives: a file of mode 0200 may then be written and not read.
class WithoutOverridingModeBits {
public:
    WithoutOverridingModeBits();
    ~WithoutOverridingModeBits();
    WithoutOverridingModeBits(const WithoutOverridingModeBits &) = delete;
    WithoutOverridingModeBits &operator=(const WithoutOverridingModeBits &) = delete;

    bool ok() const { return ok_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3]{};
    bool ok_ = false;
};

} // namespace testsupport
