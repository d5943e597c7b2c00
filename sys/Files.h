#pragma once
// The few operating-system file and time calls the program makes.

#include <cstddef>
#include <cstdint>
#include <string>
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

// What the file system of the open file says of its room; false when it says
// nothing.
bool RoomOf(int fd, Room &room);

// Whether rewriting in place a file of oldSize bytes, which holds heldBytes
// on disk, so that it holds newSize bytes cannot run out of room part-way.
// Counts the blocks the write adds past the old end, and a margin for the
// blocks that map them (indirect blocks, extent trees); where the old file
// may have holes, or an overwrite copies on write, it counts them all.
bool RewriteFits(std::uint64_t newSize, std::uint64_t oldSize, std::uint64_t heldBytes,
                 const Room &room);

// Blocks the calling thread.
void Sleep(unsigned milliseconds);

// A file opened read-only, read through a buffer of its own so that reading
// it one byte a call costs no system call a byte. Closed by the destructor.
class FileStream {
public:
    // Throws EFOpenError when the file cannot be opened for reading.
    explicit FileStream(const std::string &name);
    ~FileStream();
    FileStream(const FileStream &) = delete;
    FileStream &operator=(const FileStream &) = delete;

    std::int64_t Size() const;
    void SetPosition(std::int64_t position);
    // Reads up to count bytes into buffer; 0 at the end of the file or on a read
    // error, which ends a read loop just as the end does.
    std::int32_t Read(void *buffer, std::int32_t count);

private:
    bool refill();

    int fd_ = -1;
    std::vector<unsigned char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace sys
