// OwnedFd's closing.
#include "owned_fd.h"

#include <unistd.h>

namespace kelvora_standin {

// Closes the held descriptor on destruction and before a move assignment replaces it; -1 means
// none is held.
OwnedFd::~OwnedFd()
{
    if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

}  // namespace kelvora_standin
