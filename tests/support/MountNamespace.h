#pragma once
// Moves the calling test process into a mount namespace of its own, so it can
// mount small or read-only file systems (as root, only a read-only file
// system refuses a write) that vanish with the process even if it crashes.
// False where that is not possible (not root, or a root that is no mount
// point, as in a chroot): the caller then skips.

namespace testsupport {

bool EnterPrivateMountNamespace();

} // namespace testsupport
