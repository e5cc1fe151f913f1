// listenBacklogOfPort: one sock_diag query over netlink, which any user may make.
#include "listen_backlog.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// Closes the netlink socket.
struct Socket {
    int fd;
    ~Socket()
    {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int listenBacklogOfPort(int port)
{
    const Socket netlink{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (netlink.fd < 0) return -1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0) {
        return -1;
    }
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t got = recv(netlink.fd, buffer, sizeof buffer, 0);
        if (got <= 0) return -1;
        int length = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) return -1;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            // For a listening socket the write queue's field holds the backlog.
            if (ntohs(socket->id.idiag_sport) == port) return static_cast<int>(socket->idiag_wqueue);
        }
    }
}
