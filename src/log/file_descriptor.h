#pragma once

#include <cstddef>

// An owned POSIX file descriptor, closed with the object.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : _fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // Closes the current descriptor and takes `fd`.
    void reset(int fd = -1);

private:
    int _fd;
};

struct WriteResult {
    std::size_t written = 0; // bytes written before the failure, or all of them
    int error = 0;           // errno of the failure, 0 when everything was written
};

// Writes all of `data` (one write call unless the system splits it); stops at the first failure.
WriteResult write_fully(int fd, const char* data, std::size_t size);

// The same; throws std::system_error.
void write_all(int fd, const char* data, std::size_t size);
