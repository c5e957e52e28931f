/*
 * Moves the calling thread into a new network namespace and raises the loopback there, which
 * starts down; without root it changes nothing.
 */
#include "private_network.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <net/if.h>

void enter_private_network()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
        return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Read the flags first, so that adding IFF_UP keeps the others.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags |= IFF_UP;
        ::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    ::close(fd);
}
