#pragma once

#include <unistd.h>
#include <cerrno>

namespace DigitalSignature::Gui {

// Owns one open file descriptor and closes it when it goes; -1 owns nothing.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }

    int get() const { return fd; }
    void close() noexcept {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Closes now and returns the errno that close reported, or 0: some file systems report a delayed
    // write error only there.
    int closeChecked() noexcept {
        if (fd < 0) return 0;
        const int result = ::close(fd);
        fd = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd = -1;
};

}  // namespace DigitalSignature::Gui
