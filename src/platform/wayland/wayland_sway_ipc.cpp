// One GET_TREE request on sway's IPC socket: the "i3-ipc" magic, a 32-bit length and a 32-bit
// type (4: get_tree) in host byte order, answered with a header of the same form and a JSON tree
// of nodes, each with "focused" and, for windows, "pid".
#include "platform/wayland/wayland_sway_ipc.h"

#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <yyjson.h>

#include <string>

#include "platform/wayland/wayland_conn.h"

namespace {

// Finds the focused window's pid by sending one request over a fresh socket, reading the whole
// reply and walking the parsed JSON depth first. The socket is non-blocking and one deadline
// covers the request, the reply's header and its body, so a silent sway holds the caller for about
// half a second. Failing to connect, read or parse gives 0, which callers take as no answer.
constexpr uint32_t k_get_tree = 4;
constexpr int k_timeout_ms = 500;
constexpr uint32_t k_max_reply = 64u << 20;
const char k_magic[] = "i3-ipc";
constexpr size_t k_header = 6 + 4 + 4;

// Moves exactly n bytes or fails, carrying on after partial transfers. A poll that times out or is
// interrupted goes round again, and the deadline check ends the loop. With n 0 it succeeds at
// once.
bool io_all(int fd, char *buf, size_t n, bool writing, uint64_t until) {
    size_t done = 0;
    while (done < n) {
        uint64_t now = wayland_now_ms();
        if (now >= until) return false;
        pollfd p{fd, (short)(writing ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, (int)(until - now)) <= 0) continue;
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // could end the host process.
        ssize_t r = writing ? send(fd, buf + done, n - done, MSG_NOSIGNAL)
                            : recv(fd, buf + done, n - done, 0);
        if (r <= 0) return false;
        done += (size_t)r;
    }
    return true;
}

// Without SWAYSOCK (a service started before sway exported it): the socket sway makes for itself,
// $XDG_RUNTIME_DIR/sway-ipc.UID.PID.sock, of the compositor this connection reaches (its pid and
// user from the socket's peer credentials), when it is that user's socket.
std::string own_socket(void) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> g(wayland_mutex());
        if (wayland_conn *c = wayland_conn_live()) fd = wl_display_get_fd(c->dpy);
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
        return {};
    const char *dir = getenv("XDG_RUNTIME_DIR");
    std::string path = std::string(dir && dir[0] ? dir : "/tmp") + "/sway-ipc." +
                       std::to_string(cred.uid) + "." + std::to_string(cred.pid) + ".sock";
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != cred.uid) return {};
    return path;
}

bool get_tree(std::string *out) {
    const char *env = getenv("SWAYSOCK");
    std::string found = env && env[0] ? std::string() : own_socket();
    const char *path = env && env[0] ? env : found.c_str();
    if (!path[0]) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) return false;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    uint64_t until = wayland_now_ms() + k_timeout_ms;
    char head[k_header];
    memcpy(head, k_magic, 6);
    uint32_t len = 0, type = k_get_tree;
    memcpy(head + 6, &len, 4);
    memcpy(head + 10, &type, 4);
    ok = ok && io_all(fd, head, k_header, true, until) && io_all(fd, head, k_header, false, until);
    if (ok) {
        memcpy(&len, head + 6, 4);
        memcpy(&type, head + 10, 4);
        ok = memcmp(head, k_magic, 6) == 0 && type == k_get_tree && len <= k_max_reply;
    }
    if (ok) {
        out->resize(len);
        ok = io_all(fd, out->data(), len, false, until);
    }
    close(fd);
    return ok;
}

// A focused node ends the search of its own branch, even when it has no pid. The 0 it then returns
// looks like "not found" to its parent, which goes on to the next sibling.
long focused_pid(yyjson_val *node) {
    if (!yyjson_is_obj(node)) return 0;
    if (yyjson_get_bool(yyjson_obj_get(node, "focused"))) {
        yyjson_val *pid = yyjson_obj_get(node, "pid");
        return yyjson_is_int(pid) ? (long)yyjson_get_sint(pid) : 0;
    }
    for (const char *kids : {"nodes", "floating_nodes"}) {
        yyjson_val *arr = yyjson_obj_get(node, kids);
        size_t i, n;
        yyjson_val *child;
        yyjson_arr_foreach(arr, i, n, child) {
            if (long pid = focused_pid(child)) return pid;
        }
    }
    return 0;
}

} // namespace

long sway_focused_pid(void) {
    std::string tree;
    if (!get_tree(&tree)) return 0;
    yyjson_doc *doc = yyjson_read(tree.data(), tree.size(), 0);
    if (!doc) return 0;
    long pid = focused_pid(yyjson_doc_get_root(doc));
    yyjson_doc_free(doc);
    return pid > 0 ? pid : 0;
}
