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

// Writes all of `data` (one write call unless the system splits it); throws std::system_error.
void write_all(int fd, const char* data, std::size_t size);
