/*
 * Identifies an intercepted TCP connection: where it was headed before redirection, which user
 * owns the socket at a given pair of endpoints, and which program a pid runs. It also prints and
 * compares addresses. OriginalDestination reads netfilter's recorded destination from an accepted
 * socket. SocketOwner asks the kernel's sock_diag netlink interface for the socket with the given
 * endpoints and returns its uid. The functions keep no state between calls.
 */
#include "gateway/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace lumarkin::gateway {

bool OriginalDestination(int fd, sockaddr_storage& destination) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // The family of the local address decides which table's original-destination option is asked.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  destination = {};
  length = sizeof destination;
  if (local.ss_family == AF_INET6) {
    // An IPv4 connection on a dual-stack socket was redirected by the IPv4
    // table.
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(local);
    // Native IPv6 connections use the IPv6 option; IPv4 connections, mapped or not, use the IPv4
    // option below.
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      return getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &destination, &length) == 0;
    }
  }
  return getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &destination, &length) == 0;
}

std::optional<uid_t> SocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
  // One request describes both ends, so both must be the same family.
  if (local.ss_family != remote.ss_family) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
  request.sdiag_protocol = IPPROTO_TCP;
  // All TCP states are matched, so the socket is found whatever state it is in.
  request.idiag_states = ~0u;
  // With no cookie, the kernel matches the socket by addresses and ports alone.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    // The socket looked up is the one whose own end is `local` and whose peer is `remote`. Ports
    // and addresses are copied in network order, as the sockaddr holds them.
    request.id.idiag_sport = l.sin_port;
    request.id.idiag_dport = r.sin_port;
    std::memcpy(request.id.idiag_src, &l.sin_addr, 4);
    std::memcpy(request.id.idiag_dst, &r.sin_addr, 4);
  } else if (local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    request.id.idiag_sport = l.sin6_port;
    request.id.idiag_dport = r.sin6_port;
    std::memcpy(request.id.idiag_src, &l.sin6_addr, 16);
    std::memcpy(request.id.idiag_dst, &r.sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  // A fresh netlink socket is used per call and is closed on every path once it opens.
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::optional<uid_t> owner;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    // The kernel answers at once; the wait only guards against a kernel
    // that does not.
    pollfd ready{fd, POLLIN, 0};
    alignas(nlmsghdr) char answer[1024];
    // On a timeout or poll failure, owner stays empty.
    if (poll(&ready, 1, 1000) == 1) {
      ssize_t got = recv(fd, answer, sizeof answer, 0);
      const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
      // Only the first message is read, and it must be a full sock_diag reply; an NLMSG_ERROR
      // reply, such as for a socket that is not found, gives no owner.
      if (got > 0 && NLMSG_OK(header, static_cast<unsigned>(got)) &&
          header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        owner = found->idiag_uid;
      }
    }
  }
  close(fd);
  return owner;
}

std::string ProgramName(std::uint32_t pid) {
  // pid 0 gives an empty name without touching /proc; an unreadable comm file also gives an empty
  // name.
  if (pid == 0) return {};
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    // The IPv6 address is bracketed so the colon before the port cannot be read as part of it.
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  // Families other than IPv4 and IPv6 print "?".
  return "?";
}

// Only family, port and address are compared. Flowinfo and scope id are ignored, and an IPv4
// address never equals its mapped IPv6 form.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
  }
  return false;
}

}  // namespace lumarkin::gateway
