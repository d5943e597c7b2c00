#pragma once
// Moves the calling test process into a mount namespace of its own, so it can
// mount small or read-only file systems (as root, only a read-only file
// system refuses a write) that vanish with the process even if it crashes.
// False where that is not possible (not root, or a root that is no mount
// point, as in a chroot): the caller then skips.

#include <string>

namespace testsupport {

bool EnterPrivateMountNamespace();

// Makes an ext2 file system of the given size in the image file (created or
// replaced), with the given percentage of its blocks kept back for the
// superuser, and mounts it at `at` over a loop device; for a file system that
// cannot reserve room ahead of a write. Call inside a namespace of the
// process's own. False where mkfs.ext2 or a loop device is not to be had.
bool MountExt2Image(const std::string &image, const std::string &at, unsigned kibibytes,
                    unsigned keptPercent);

} // namespace testsupport
