#pragma once
#include <stdexcept>
#include <string>

// The project's own exception: inner steps raise it with a Turkish message, public
// operations catch it and hand the message back through their out parameter.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual std::string ClassName() const { return "Exception"; }
};

// Raised for input/output failures of the file system (write, rename, lock).
class EInOutError : public Exception {
public:
    using Exception::Exception;
    std::string ClassName() const override { return "EInOutError"; }
};

// A file could not be opened for reading; Code() is the system's error number.
class EFOpenError : public EInOutError {
public:
    EFOpenError(const std::string& message, int code) : EInOutError(message), FCode(code) {}
    int Code() const { return FCode; }
    std::string ClassName() const override { return "EFOpenError"; }

private:
    int FCode;
};

// Reading an open file failed; Code() is the system's error number.
class EReadError : public EInOutError {
public:
    EReadError(const std::string& message, int code) : EInOutError(message), FCode(code) {}
    int Code() const { return FCode; }
    std::string ClassName() const override { return "EReadError"; }

private:
    int FCode;
};

// A path names something other than a regular file (a FIFO, a device, a socket, a folder).
class ENotRegularFile : public EInOutError {
public:
    using EInOutError::EInOutError;
    std::string ClassName() const override { return "ENotRegularFile"; }
};
