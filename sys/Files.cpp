#include "sys/Files.h"

#include "sys/Errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace sys {

bool DeleteFile(const std::string &name) { return ::unlink(name.c_str()) == 0; }

bool FileExists(const std::string &name)
{
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

bool WriteAll(int fd, const void *data, std::size_t size)
{
    const auto *at = static_cast<const unsigned char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// ext2/3/4 let a process with this capability take the blocks they keep back.
bool mayTakeReservedBlocks()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return ::syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_SYS_RESOURCE / 32].effective >> (CAP_SYS_RESOURCE % 32) & 1) != 0;
}

// File systems that write changed blocks elsewhere, so that an overwrite needs
// as much room as the data it writes.
bool copiesOnWrite(const struct statfs &fs)
{
    constexpr unsigned long kZfs = 0x2FC12FC1;
    constexpr unsigned long kBcachefs = 0xCA451A4E;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == BTRFS_SUPER_MAGIC || type == kZfs || type == kBcachefs;
}

} // namespace

std::optional<Room> RoomOf(int fd)
{
    struct statvfs vfs {};
    struct statfs fs {};
    // A file system that counts no blocks reports none free, however much
    // room it has: its figures say nothing.
    if (::fstatvfs(fd, &vfs) != 0 || ::fstatfs(fd, &fs) != 0 || vfs.f_frsize == 0 ||
        vfs.f_blocks == 0)
        return std::nullopt;
    Room room;
    room.blockSize = vfs.f_frsize;
    room.freeBlocks = mayTakeReservedBlocks() ? vfs.f_bfree : vfs.f_bavail;
    room.copyOnWrite = copiesOnWrite(fs);
    return room;
}

bool RewriteFits(std::uint64_t newSize, std::uint64_t oldSize, std::uint64_t heldBytes,
                 const Room &room)
{
    const std::uint64_t b = room.blockSize;
    if (b == 0)
        return false;
    const std::uint64_t newBlocks = (newSize + b - 1) / b;
    const std::uint64_t oldBlocks = (oldSize + b - 1) / b;
    // Overwritten in place, a block the file holds is used again; where the
    // file may have holes, or where an overwrite copies, every block is new.
    const bool whole = !room.copyOnWrite && heldBytes / b >= oldBlocks;
    const std::uint64_t taken =
        whole ? (newBlocks > oldBlocks ? newBlocks - oldBlocks : 0) : newBlocks;
    if (taken == 0)
        return true;
    // A block of 1 KiB, the smallest, maps 256 others; 16 more cover the upper
    // levels of the map.
    return taken + taken / 256 + 16 <= room.freeBlocks;
}

bool RewriteMayStart(Reservation reservation, const std::optional<Room> &room,
                     std::uint64_t newSize, std::uint64_t oldSize, std::uint64_t heldBytes)
{
    switch (reservation) {
    case Reservation::NoRoom:
        return false;
    case Reservation::Made:
        // A reservation does not cover the blocks an overwrite copies to.
        if (!room || !room->copyOnWrite)
            return true;
        break;
    case Reservation::NotPossible:
        if (!room)
            return true;
        break;
    }
    return RewriteFits(newSize, oldSize, heldBytes, *room);
}

void Sleep(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int OpenWithoutWaiting(const char *path, int flags, mode_t mode)
{
    // Without O_NONBLOCK the open of a FIFO would wait for the other end.
    const int fd = ::open(path, flags | O_NONBLOCK, mode);
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int OpenForReading(const std::string &name)
{
    const int fd = OpenWithoutWaiting(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw EFOpenError(name);
    return fd;
}

bool IsRegularFile(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t FileSize(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    return st.st_size;
}

void Seek(int fd, std::int64_t position) { ::lseek(fd, position, SEEK_SET); }

std::size_t ReadSome(int fd, unsigned char *buffer, std::size_t size)
{
    ssize_t got;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

} // namespace sys
