#pragma once
// The few operating-system file and time calls the program makes.

#include "sys/Descriptor.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sys {

// Removes a file; false when it was not there or could not be removed.
bool DeleteFile(const std::string &name);

// True when a directory entry of that name exists, of whatever kind.
bool FileExists(const std::string &name);

// Writes all the bytes, going on after interruptions and short writes; false
// when the descriptor takes no more (a full disk, a write error).
bool WriteAll(int fd, const void *data, std::size_t size);

// The room left on the file system that holds an open file.
struct Room {
    std::uint64_t blockSize = 0;  // the unit it counts free space in
    std::uint64_t freeBlocks = 0; // those this process may take: without the
                                  // privilege, not those kept for the superuser
    bool copyOnWrite = false;     // an overwrite takes new blocks before it
                                  // lets the old ones go
};

// What the file system of the open file says of its room; nothing where its
// figures mean nothing: no block size, or no blocks at all, as ramfs and FUSE
// mounts without block counts report.
std::optional<Room> RoomOf(int fd);

// Whether rewriting in place a file of oldSize bytes, which holds heldBytes
// on disk, so that it holds newSize bytes cannot run out of room part-way.
// Counts the blocks the write adds past the old end, and a margin for the
// blocks that map them (indirect blocks, extent trees); where the old file
// may have holes, or an overwrite copies on write, it counts them all.
bool RewriteFits(std::uint64_t newSize, std::uint64_t oldSize, std::uint64_t heldBytes,
                 const Room &room);

// How asking the file system to reserve a file's room ahead of a write ended.
enum class Reservation {
    Made,        // the room is the file's
    NoRoom,      // the file system has not got it
    NotPossible, // it cannot reserve (ext2, ramfs) or failed for another reason
};

// Whether an existing file may be rewritten in place (sizes as RewriteFits
// takes them): false only where the file system shows that the write could
// run out of room part-way. Where it reserved the room, that is enough unless
// an overwrite copies on write; where it could not, the room is counted.
// Where it can neither reserve nor give figures to count with, nothing speaks
// against the write, and it goes ahead as the write of a new file would.
bool RewriteMayStart(Reservation reservation, const std::optional<Room> &room,
                     std::uint64_t newSize, std::uint64_t oldSize, std::uint64_t heldBytes);

// Blocks the calling thread.
void Sleep(unsigned milliseconds);

// Opens without waiting: the open of a FIFO does not wait for its other end
// (a FIFO that nothing reads then fails for writing, with ENXIO, like a file
// that may not be written). Once open, reads and writes block as after a
// plain open. The descriptor, or -1 with errno set.
int OpenWithoutWaiting(const char *path, int flags, mode_t mode = 0);

// The calls FileStream makes. OpenForReading throws EFOpenError when the file
// cannot be opened for reading, and never waits, not even for a writer to a
// FIFO of that name. ReadSome goes on after interruptions; 0 at the end of the
// file or on a read error.
int OpenForReading(const std::string &name);
bool IsRegularFile(int fd);
std::int64_t FileSize(int fd);
void Seek(int fd, std::int64_t position);
std::size_t ReadSome(int fd, unsigned char *buffer, std::size_t size);

// A file opened read-only, read through a buffer of its own so that reading
// it one byte a call costs no system call a byte. Closed by the destructor.
// All of it is inline and no call is handed the stream itself: a loop that
// reads one byte a call, more than a million times a dump, then keeps the
// buffer's cursor in registers instead of storing and reloading it a byte.
class FileStream {
public:
    // Throws EFOpenError when the file cannot be opened for reading.
    explicit FileStream(const std::string &name) : fd_(OpenForReading(name)), buffer_(kBufferBytes)
    {
    }
    FileStream(const FileStream &) = delete;
    FileStream &operator=(const FileStream &) = delete;

    // False for a directory, a FIFO, a device or a socket: their size says
    // nothing of what a read would bring, and a read may never end.
    bool IsRegularFile() const { return sys::IsRegularFile(fd_.get()); }
    std::int64_t Size() const { return FileSize(fd_.get()); }
    void SetPosition(std::int64_t position)
    {
        Seek(fd_.get(), position);
        position_ = position;
        next_ = last_ = nullptr;
    }
    // Makes the file end at that offset for this stream: a file that grows
    // while it is read then brings no more than was made room for.
    void SetEnd(std::int64_t offset) { end_ = offset; }
    // Reads up to count bytes into buffer; 0 at the end of the file or on a read
    // error, which ends a read loop just as the end does.
    std::int32_t Read(void *buffer, std::int32_t count)
    {
        auto *out = static_cast<unsigned char *>(buffer);
        if (count == 1) {
            if (next_ == last_ && !refill())
                return 0;
            *out = *next_++;
            return 1;
        }
        std::int32_t done = 0;
        while (done < count && (next_ != last_ || refill())) {
            const auto n = std::min<std::size_t>(last_ - next_, count - done);
            std::memcpy(out + done, next_, n);
            next_ += n;
            done += static_cast<std::int32_t>(n);
        }
        return done;
    }

private:
    static constexpr std::size_t kBufferBytes = 64 * 1024;

    bool refill()
    {
        const auto room = static_cast<std::size_t>(std::clamp<std::int64_t>(
            end_ - position_, 0, static_cast<std::int64_t>(buffer_.size())));
        const std::size_t got = room > 0 ? ReadSome(fd_.get(), buffer_.data(), room) : 0;
        position_ += static_cast<std::int64_t>(got);
        next_ = buffer_.data();
        last_ = next_ + got;
        return got > 0;
    }

    Descriptor fd_;
    std::vector<unsigned char> buffer_;
    // Where the next system read starts, and where the file ends for it.
    std::int64_t position_ = 0;
    std::int64_t end_ = std::numeric_limits<std::int64_t>::max();
    // The bytes read ahead and not yet handed out.
    const unsigned char *next_ = nullptr;
    const unsigned char *last_ = nullptr;
};

} // namespace sys
