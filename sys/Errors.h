#pragma once
// The exceptions that reach the user's eyes through the exception box. Each
// carries the class name that is printed beside its message on standard output.

#include <stdexcept>
#include <string>

namespace sys {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string &message) : std::runtime_error(message) {}
    virtual const char *className() const noexcept { return "Exception"; }
};

// A file could not be opened for reading.
class EFOpenError : public Exception {
public:
    explicit EFOpenError(const std::string &fileName)
        : Exception("Unable to open file \"" + fileName + "\"")
    {
    }
    const char *className() const noexcept override { return "EFOpenError"; }
};

// A file could not be created or opened for writing.
class EFCreateError : public Exception {
public:
    explicit EFCreateError(const std::string &fileName)
        : Exception("Unable to create file \"" + fileName + "\"")
    {
    }
    const char *className() const noexcept override { return "EFCreateError"; }
};

// A picture that cannot be encoded or written.
class EInvalidGraphic : public Exception {
public:
    using Exception::Exception;
    const char *className() const noexcept override { return "EInvalidGraphic"; }
};

} // namespace sys

namespace sys {

// Bytes that could not all be written to a file that is open.
class EWriteError : public Exception {
public:
    using Exception::Exception;
    const char *className() const noexcept override { return "EWriteError"; }
};

} // namespace sys
