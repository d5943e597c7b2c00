#pragma once
// The few operating-system file and time calls the program makes.

#include "sys/Descriptor.h"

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

// Blocks the calling thread.
void Sleep(unsigned milliseconds);

// A file opened read-only, read through a buffer of its own so that reading
// it one byte a call costs no system call a byte. Closed by the destructor.
class FileStream {
public:
    // Throws EFOpenError when the file cannot be opened for reading. The open
    // never waits, not even for a writer to a FIFO of that name.
    explicit FileStream(const std::string &name);
    FileStream(const FileStream &) = delete;
    FileStream &operator=(const FileStream &) = delete;

    // False for a directory, a FIFO, a device or a socket: their size says
    // nothing of what a read would bring, and a read may never end.
    bool IsRegularFile() const;
    std::int64_t Size() const;
    void SetPosition(std::int64_t position);
    // Reads up to count bytes into buffer; 0 at the end of the file or on a read
    // error, which ends a read loop just as the end does.
    std::int32_t Read(void *buffer, std::int32_t count);

private:
    bool refill();

    Descriptor fd_;
    std::vector<unsigned char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace sys
