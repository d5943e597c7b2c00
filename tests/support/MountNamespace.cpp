/*
 * Gives a root test its own mount namespace and mounts a small ext2 image in it. mkfs.ext2 and
 * mount run as child processes through a helper that reports whether they exited 0.
 */
#include "support/MountNamespace.h"

#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace testsupport {

namespace {

// Runs a program found on PATH, its output thrown away; true when it exits 0.
bool run(std::initializer_list<const char *> args)
{
    std::vector<char *> argv;
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        return false;
    int status = 0;
    // A wait cut short by a signal is retried; any other failure counts as not having exited 0.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool EnterPrivateMountNamespace()
{
    // Fails for any effective user but root. After unshare, every mount is made private
    // recursively, so mounts made here do not reach the parent namespace.
    return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool MountExt2Image(const std::string &image, const std::string &at, unsigned kibibytes,
                    unsigned keptPercent)
{
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Widening to off_t before multiplying keeps large sizes from wrapping: 1024 KiB gives
    // 1,048,576 bytes.
    const bool sized = ::ftruncate(fd, static_cast<off_t>(kibibytes) * 1024) == 0;
    ::close(fd);
    // The loop device is let go by itself once the file system is unmounted.
    const std::string kept = std::to_string(keptPercent);
    // -F lets mkfs work on a plain file, and -m sets the percentage of blocks kept for root.
    return sized && run({"mkfs.ext2", "-q", "-F", "-m", kept.c_str(), image.c_str()}) &&
           run({"mount", "-t", "ext2", "-o", "loop", image.c_str(), at.c_str()});
}

} // namespace testsupport
