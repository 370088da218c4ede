/*
 * Sends one-datagram notices to the engine over a Unix socket in the runtime folder, each kind at
 * most once per process. NoteClosedConnection, called on close, sends the unreadable-TLS notice
 * for a TCP socket whose raw layer was TLS but whose plain layer saw nothing, unless
 * NoteReadableTls marked the process or it redirects to the gateway.
 */
#include "winsock/notices.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "format/notice.h"
#include "winsock/activation.h"
#include "winsock/connections.h"
#include "winsock/errno_guard.h"
#include "winsock/gateway_redirect.h"
#include "winsock/real_functions.h"

extern "C" char* program_invocation_short_name;

namespace lumarkin::winsock {
namespace {

std::atomic<std::uint32_t> sentKinds{0};
std::atomic<bool> readableTls{false};

}  // namespace

void SendNoticeOnce(std::uint32_t kind) {
  // kind is a bit index into sentKinds: kind 3 sets 1u << 3 = 8; kind 0 and kinds of 32 or more
  // are dropped.
  if (kind == 0 || kind >= 32) return;
  const std::uint32_t bit = 1u << kind;
  // The bit is claimed before the checks below, so racing threads send once, and a kind skipped or
  // failed here is never retried.
  if ((sentKinds.fetch_or(bit, std::memory_order_relaxed) & bit) != 0) return;
  if (!ModuleKnownActive()) return;
  ErrnoGuard guard;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!RuntimePath(filter::kNoticeSocketName, address.sun_path, sizeof address.sun_path)) return;
  filter::Notice notice{};
  notice.magic = filter::kNoticeMagic;
  notice.version = filter::kNoticeVersion;
  notice.kind = kind;
  const char* program = program_invocation_short_name;
  if (program != nullptr) std::strncpy(notice.program, program, sizeof notice.program - 1);
  // Non-blocking datagram: sendto never waits, and with no receiver the notice is simply lost.
  int fd = REAL(socket)(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  REAL(sendto)
  (fd, &notice, sizeof notice, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), sizeof address);
  REAL(close)(fd);
}

void NoteReadableTls() { readableTls.store(true, std::memory_order_relaxed); }

void NoteClosedConnection(int fd) {
  if (readableTls.load(std::memory_order_relaxed) || RedirectsToGateway()) return;
  Connection* connection = Watched(fd);
  if (connection == nullptr || connection->kind.load(std::memory_order_relaxed) != kTcp) return;
  if (connection->raw.protocol.load(std::memory_order_relaxed) !=
          static_cast<std::uint8_t>(Protocol::kTls) ||
      connection->plain.sentAny.load(std::memory_order_relaxed) != 0 ||
      connection->plain.receivedAny.load(std::memory_order_relaxed) != 0) {
    return;
  }
  SendNoticeOnce(filter::kNoticeUnreadableTls);
}

}  // namespace lumarkin::winsock
