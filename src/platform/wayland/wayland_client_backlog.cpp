// Reading how far a client is behind: its sockets from /proc/PID/fd, and for each the socket at
// the other end and how full its send buffer is, from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, exact requests by inode). The kernel charges what a client has not read to
// the writer's buffer, with each write's overhead: the compositor's end is where it runs out.
#include "platform/wayland/wayland_client_backlog.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

std::vector<unsigned long> client_sockets(pid_t pid) {
    std::vector<unsigned long> out;
    std::string dir = "/proc/" + std::to_string((long)pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        char link[64];
        ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        unsigned long ino;
        if (sscanf(link, "socket:[%lu]", &ino) == 1) out.push_back(ino);
    }
    closedir(d);
    return out;
}

namespace {

// One exact request about Unix socket ino; the attribute of type want copied into out (size
// bytes at most). False when the kernel did not answer with it.
bool ask(int nl, unsigned long ino, unsigned show, unsigned short want, void *out, size_t size) {
    struct {
        nlmsghdr h;
        unix_diag_req r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.r.sdiag_family = AF_UNIX;
    req.r.udiag_states = ~0u;
    req.r.udiag_ino = (unsigned)ino;
    req.r.udiag_show = show;
    req.r.udiag_cookie[0] = req.r.udiag_cookie[1] = ~0u; // any: the inode alone names it
    if (send(nl, &req, sizeof req, 0) != (ssize_t)sizeof req) return false;
    alignas(nlmsghdr) char buf[1024];
    ssize_t n = recv(nl, buf, sizeof buf, 0);
    if (n <= 0) return false;
    auto *h = reinterpret_cast<nlmsghdr *>(buf);
    if (!NLMSG_OK(h, (size_t)n) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
    auto *m = static_cast<unix_diag_msg *>(NLMSG_DATA(h));
    int len = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
    for (auto *a = reinterpret_cast<rtattr *>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type != want || RTA_PAYLOAD(a) < size) continue;
        memcpy(out, RTA_DATA(a), size);
        return true;
    }
    return false;
}

// How full, in thousandths, the send buffer of the socket at the other end of ino is (what the
// compositor wrote that the client has not read, as the kernel counts it), or -1.
long peer_fill(int nl, unsigned long ino) {
    uint32_t peer = 0;
    if (!ask(nl, ino, UDIAG_SHOW_PEER, UNIX_DIAG_PEER, &peer, sizeof peer) || !peer) return -1;
    uint32_t mem[SK_MEMINFO_VARS] = {};
    if (!ask(nl, peer, UDIAG_SHOW_MEMINFO, UNIX_DIAG_MEMINFO, mem, sizeof mem) ||
        !mem[SK_MEMINFO_SNDBUF])
        return -1;
    return (long)((uint64_t)mem[SK_MEMINFO_WMEM_ALLOC] * 1000 / mem[SK_MEMINFO_SNDBUF]);
}

} // namespace

long client_backlog(const std::vector<unsigned long> &sockets) {
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return -1;
    long most = -1;
    for (unsigned long ino : sockets)
        most = std::max(most, peer_fill(nl, ino));
    close(nl);
    return most;
}
