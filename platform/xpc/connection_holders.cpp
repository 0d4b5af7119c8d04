// Which process holds a sender's connection. The bus reports the process
// that connected; after a fork, an exec or a descriptor passed on, another
// one may hold the socket and send. The daemon's end of each connection
// tells who connected (SO_PEERCRED, read through pidfd_getfd), the kernel's
// socket diagnostics pair it with the client's end, and the process's
// descriptor table tells whether it holds that end.
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fileio/fileio.h"
#include "platform/xpc/event_loop.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc {
namespace {

struct Socket {
  int fd;
  ino_t inode;
};

// The sockets in a process's descriptor table, read from /proc/<pid>/fd.
std::optional<std::vector<Socket>> socketsOf(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<Socket> sockets;
  const int base = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    int fd = -1;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    if (std::from_chars(entry->d_name, end, fd).ptr != end) continue;
    char target[64];
    const ssize_t n = readlinkat(base, entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;  // closed meanwhile
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::strncmp(target, "socket:[", 8) != 0) continue;
    const char* digits = target + 8;
    const char* last = target + n - 1;  // ']'
    if (*last != ']' || std::from_chars(digits, last, inode).ptr != last) continue;
    sockets.push_back({fd, static_cast<ino_t>(inode)});
  }
  closedir(dir);
  return sockets;
}

// The inode of the socket at the other end of unix socket `inode`: 0 when
// that end has been closed everywhere, nothing when the kernel does not know
// `inode` (gone meanwhile).
std::optional<ino_t> peerOf(const fileio::UniqueFd& netlink, ino_t inode) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = ~0u;
  query.request.udiag_ino = static_cast<__u32>(inode);
  query.request.udiag_show = UDIAG_SHOW_PEER;
  query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0u;  // no cookie
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = recv(netlink.get(), buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!NLMSG_OK(header, static_cast<unsigned int>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    return std::nullopt;
  }
  const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
  if (message->udiag_ino != inode) return std::nullopt;
  int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
  for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(__u32)) {
      __u32 peer = 0;
      std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
      return static_cast<ino_t>(peer);
    }
  }
  return ino_t{0};
}

// What never changes about one of the daemon's sockets: who connected it.
struct DaemonSocket {
  pid_t connectedBy = 0;
};

std::mutex gDaemonSocketsMutex;
// By daemon and socket inode. Sockets the daemon no longer holds are dropped
// at each look, so a reused inode number starts afresh.
std::map<std::pair<pid_t, ino_t>, DaemonSocket> gDaemonSockets;

// The daemon's sockets that `pid` connected.
std::optional<std::vector<Socket>> connectionsMadeBy(pid_t daemon, pid_t pid, std::string* reason) {
  const auto sockets = socketsOf(daemon);
  if (!sockets) {
    *reason = "the bus daemon's descriptors cannot be read";
    return std::nullopt;
  }
  fileio::UniqueFd daemonFd(static_cast<int>(syscall(SYS_pidfd_open, daemon, 0)));
  std::lock_guard lock(gDaemonSocketsMutex);
  std::set<ino_t> seen;
  std::vector<Socket> made;
  for (const Socket& socket : *sockets) {
    seen.insert(socket.inode);
    auto it = gDaemonSockets.find({daemon, socket.inode});
    if (it == gDaemonSockets.end()) {
      if (daemonFd.get() < 0) {
        *reason = "the bus daemon cannot be reached";
        return std::nullopt;
      }
      fileio::UniqueFd copy(static_cast<int>(syscall(SYS_pidfd_getfd, daemonFd.get(), socket.fd, 0)));
      struct stat info {};
      if (copy.get() < 0 || fstat(copy.get(), &info) != 0 || info.st_ino != socket.inode) continue;  // gone
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (getsockopt(copy.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) credentials.pid = 0;
      it = gDaemonSockets.emplace(std::make_pair(daemon, socket.inode), DaemonSocket{credentials.pid}).first;
    }
    if (it->second.connectedBy == pid) made.push_back(socket);
  }
  std::erase_if(gDaemonSockets,
                [&](const auto& entry) { return entry.first.first == daemon && !seen.contains(entry.first.second); });
  return made;
}

// Whether descriptor `fd` of the daemon still is socket `inode`.
bool stillHolds(pid_t daemon, const Socket& socket) {
  const std::string link = "/proc/" + std::to_string(daemon) + "/fd/" + std::to_string(socket.fd);
  char target[64];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return target == "socket:[" + std::to_string(socket.inode) + "]";
}

// Waits (briefly) until the daemon has let go of `sockets`, whose clients
// have closed them: it does so as soon as it reads the end of the stream.
bool awaitDaemonLettingGo(pid_t daemon, const std::vector<Socket>& sockets) {
  constexpr auto kPatience = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (const Socket& socket : sockets) {
    while (stillHolds(daemon, socket)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  return true;
}

}  // namespace

namespace detail {

pid_t busDaemonHolding(int fd, pid_t claimed) {
  struct stat own {};
  fileio::UniqueFd netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (claimed <= 0 || fstat(fd, &own) != 0 || !S_ISSOCK(own.st_mode) || netlink.get() < 0) return 0;
  const auto daemonEnd = peerOf(netlink, own.st_ino);
  const auto daemonSockets = socketsOf(claimed);
  if (!daemonEnd || *daemonEnd == 0 || !daemonSockets) return 0;
  for (const Socket& socket : *daemonSockets) {
    if (socket.inode == *daemonEnd) return claimed;
  }
  return 0;
}

}  // namespace detail

bool holdsItsConnections(const Peer& peer, std::string* reason, bool* closedIgnored) {
  std::string why;
  auto fail = [&](std::string text) {
    if (reason) *reason = std::move(text);
    return false;
  };
  if (closedIgnored) *closedIgnored = false;
  if (peer.pid <= 0 || peer.busPid <= 0) return fail("the caller or the bus daemon is unknown");
  const auto made = connectionsMadeBy(peer.busPid, peer.pid, &why);
  if (!made) return fail(why);
  if (made->empty()) return fail("the bus holds no connection made by the process");
  const auto held = socketsOf(peer.pid);
  if (!held) return fail("the process's descriptors cannot be read");
  fileio::UniqueFd netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return fail("the kernel's socket diagnostics cannot be reached");
  std::vector<Socket> closed;
  for (const Socket& daemonEnd : *made) {
    const auto clientEnd = peerOf(netlink, daemonEnd.inode);
    if (!clientEnd || *clientEnd == 0) {
      // Closed in every process (or gone from the daemon too): nobody can
      // send on it any more. But it may be the sender's own, its last
      // messages still on their way.
      closed.push_back(daemonEnd);
      continue;
    }
    bool holds = false;
    for (const Socket& socket : *held) {
      if (socket.inode != *clientEnd) continue;
      // Standard descriptors are what a starting program inherits.
      if (socket.fd <= 2) return fail("the process holds a connection it made as a standard descriptor");
      holds = true;
    }
    if (!holds) return fail("the process no longer holds a connection it made to the bus");
  }
  if (closed.empty()) return true;
  // The sender may be among the closed ones only if the listener confirms
  // it is still connected once the bus has seen them go.
  if (closed.size() == made->size() || !closedIgnored || !awaitDaemonLettingGo(peer.busPid, closed)) {
    return fail("a connection the process made has been closed");
  }
  *closedIgnored = true;
  return true;
}

}  // namespace platform::xpc
