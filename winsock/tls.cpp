// Tying the TLS libraries' objects to their sockets (tls.h).
#include "winsock/tls.h"

#include "winsock/notices.h"

namespace lumarkin::winsock {

__thread void* t_tlsObject = nullptr;

namespace {

struct Binding {
  std::atomic<std::uintptr_t> object;
  std::atomic<std::int32_t> fd;
  std::atomic<std::uint32_t> serial;
};
constexpr std::size_t kBindings = 1024;
Binding bindings[kBindings];

std::size_t BindingSlot(const void* object) {
  auto value = reinterpret_cast<std::uintptr_t>(object);
  return static_cast<std::size_t>((value >> 4) * 0x9E3779B97F4A7C15ULL >> 54) % kBindings;
}

}  // namespace

void BindTlsObject(void* object, int fd, const Connection& connection) {
  NoteReadableTls();
  Binding& binding = bindings[BindingSlot(object)];
  auto key = reinterpret_cast<std::uintptr_t>(object);
  std::uint32_t serial = connection.serial.load(std::memory_order_relaxed);
  if (binding.object.load(std::memory_order_relaxed) == key &&
      binding.fd.load(std::memory_order_relaxed) == fd &&
      binding.serial.load(std::memory_order_relaxed) == serial) {
    return;
  }
  binding.object.store(0, std::memory_order_release);
  binding.fd.store(fd, std::memory_order_relaxed);
  binding.serial.store(serial, std::memory_order_relaxed);
  binding.object.store(key, std::memory_order_release);
}

Connection* TlsConnection(const void* object, int hintFd, int* fd) {
  if (hintFd >= 0) {
    Connection* connection = Watched(hintFd);
    if (connection != nullptr && connection->kind.load(std::memory_order_relaxed) == kTcp) {
      *fd = hintFd;
      return connection;
    }
  }
  Binding& binding = bindings[BindingSlot(object)];
  auto key = reinterpret_cast<std::uintptr_t>(object);
  if (binding.object.load(std::memory_order_acquire) != key) return nullptr;
  int bound = binding.fd.load(std::memory_order_relaxed);
  std::uint32_t serial = binding.serial.load(std::memory_order_relaxed);
  if (binding.object.load(std::memory_order_acquire) != key) return nullptr;
  Connection* connection = Watched(bound);
  if (connection == nullptr || connection->serial.load(std::memory_order_relaxed) != serial) {
    return nullptr;
  }
  *fd = bound;
  return connection;
}

ssize_t PlainReceived(const void* object, int hintFd, void* buffer, ssize_t count) {
  if (count <= 0 || buffer == nullptr) return count;
  int fd = -1;
  Connection* connection = TlsConnection(object, hintFd, &fd);
  if (connection == nullptr) return count;
  return ReceiveOnLayer(CurrentImage(), fd, *connection, connection->plain, false,
                        static_cast<std::uint8_t*>(buffer), count, false);
}

}  // namespace lumarkin::winsock
