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

namespace {
constexpr std::size_t kStreamBuffer = 64 * 1024;
}

FileStream::FileStream(const std::string &name)
    : fd_(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), buffer_(kStreamBuffer)
{
    if (!fd_)
        throw EFOpenError(name);
    // Without O_NONBLOCK the open of a FIFO would wait for a writer; once it is
    // open, reads block again as a plain read-only open makes them.
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
}

bool FileStream::IsRegularFile() const
{
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t FileStream::Size() const
{
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0)
        return 0;
    return st.st_size;
}

void FileStream::SetPosition(std::int64_t position)
{
    ::lseek(fd_.get(), position, SEEK_SET);
    begin_ = end_ = 0;
}

bool FileStream::refill()
{
    ssize_t got;
    do {
        got = ::read(fd_.get(), buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    begin_ = 0;
    end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    return end_ > 0;
}

std::int32_t FileStream::Read(void *buffer, std::int32_t count)
{
    auto *out = static_cast<unsigned char *>(buffer);
    std::int32_t done = 0;
    while (done < count) {
        if (begin_ == end_ && !refill())
            break;
        const std::size_t n = std::min<std::size_t>(end_ - begin_, count - done);
        std::memcpy(out + done, buffer_.data() + begin_, n);
        begin_ += n;
        done += static_cast<std::int32_t>(n);
    }
    return done;
}

} // namespace sys
