#include "sys/Files.h"

#include "sys/Errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

void Sleep(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int OpenForReading(const std::string &name)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw EFOpenError(name);
    // Without O_NONBLOCK the open of a FIFO would wait for a writer; once it is
    // open, reads block again as a plain read-only open makes them.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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
