// Moving data through a watched connection's layer: inspect it (stream.h),
// then let the real call move either the program's own bytes (nothing to
// change: the common case, one pass over the data) or a changed copy, and
// bring the layer's state up to what really moved. Shared by the C
// library's calls (hooks.cpp) and the TLS libraries' (tls.cpp).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "winsock/module.h"
#include "winsock/stream.h"

namespace lumarkin::winsock {

// A copy of data to be changed: on the stack when small, else mapped
// (never from the program's allocator, which the module may not use here).
class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t size) : size_(size) {
    if (size <= sizeof small_) {
      data_ = small_;
    } else {
      void* mapped =
          mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      data_ = mapped == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapped);
      mapped_ = data_ != nullptr;
    }
  }
  ~CopyBuffer() {
    if (mapped_) munmap(data_, size_);
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  std::uint8_t* Data() const { return data_; }

 private:
  // Small: a hook may run on a signal handler's own small stack.
  std::uint8_t small_[2048];
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
  bool mapped_ = false;
};

// Stores a layer's send state as it is after data moved, and reports what
// that data held.
inline void Keep(const filter::ImageView& image, Connection& connection, Layer& layer,
                 const SendSide& side, std::uint8_t protocol, const Outcome& outcome) {
  layer.send = side;
  layer.protocol.store(protocol, std::memory_order_relaxed);
  layer.sentAny.store(1, std::memory_order_relaxed);
  ReportFindings(image, connection, outcome);
}

// After `sent` of `size` inspected bytes moved: the state as inspected when
// all of them did, else inspected again over the part that moved (the rest
// comes again).
inline void CommitSent(const filter::ImageView& image, Connection& connection, Layer& layer,
                       bool raw, const std::uint8_t* data, std::size_t size, std::size_t sent,
                       const SendSide& side, std::uint8_t protocol, const Outcome& outcome) {
  if (sent == size) {
    Keep(image, connection, layer, side, protocol, outcome);
    return;
  }
  SendSide partSide = layer.send;
  std::uint8_t partProtocol = layer.protocol.load(std::memory_order_relaxed);
  Outcome partOutcome;
  InspectSend(image, raw, partSide, partProtocol, data, sent, nullptr, partOutcome);
  Keep(image, connection, layer, partSide, partProtocol, partOutcome);
}

// The data refused: the connection is shut down (never closed: the
// descriptor stays the program's), and the call fails as a reset would.
inline ssize_t RefuseConnection(int fd, const filter::ImageView& image, Connection& connection,
                                const Outcome& outcome) {
  ReportFindings(image, connection, outcome);
  Real().shutdown(fd, SHUT_RDWR);
  errno = ECONNRESET;
  return -1;
}

// The changed copy of data that SendOnLayer found something to change in.
// Apart, so that the common path's stack frame stays small.
template <class Emit>
__attribute__((noinline)) ssize_t SendChangedCopy(int fd, Connection& connection, Layer& layer,
                                                  bool raw, const filter::ImageView& image,
                                                  const std::uint8_t* data, std::size_t size,
                                                  bool dontWait, Emit& emit) {
  int error = errno;
  CopyBuffer copy(size);
  if (copy.Data() == nullptr) {
    // No memory for a copy: the program's data goes as it is rather than the
    // program failing.
    return emit(data, size);
  }
  std::memcpy(copy.Data(), data, size);
  SendSide side = layer.send;
  std::uint8_t protocol = layer.protocol.load(std::memory_order_relaxed);
  Outcome changes;
  InspectSend(image, raw, side, protocol, data, size, copy.Data(), changes);
  bool whole = raw && !dontWait && (Real().fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
  errno = error;
  std::size_t sent = 0;
  ssize_t result = 0;
  while (sent < size) {
    result = emit(copy.Data() + sent, size - sent);
    if (result <= 0) break;
    sent += static_cast<std::size_t>(result);
    if (!whole) break;
  }
  if (sent == 0) return result;
  error = errno;
  CommitSent(image, connection, layer, raw, data, size, sent, side, protocol, changes);
  errno = error;
  return static_cast<ssize_t>(sent);
}

// Sends `size` bytes of `data` on `layer`. `emit(bytes, length)` makes the
// real call. On the raw layer a changed copy of a blocking socket's data is
// sent whole (emit called again for what the kernel did not take), as the
// program's own send would have been; otherwise one emit.
template <class Emit>
ssize_t SendOnLayer(int fd, Connection& connection, Layer& layer, bool raw, const void* buffer,
                    std::size_t size, bool dontWait, Emit&& emit) {
  const filter::ImageView* image = CurrentImage();
  if (image == nullptr || size == 0 || buffer == nullptr) return emit(buffer, size);
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  int error = errno;
  AdoptImage(connection, *image);
  SendSide side = layer.send;
  std::uint8_t protocol = layer.protocol.load(std::memory_order_relaxed);
  Outcome outcome;
  InspectSend(*image, raw, side, protocol, data, size, nullptr, outcome);
  errno = error;
  if (!outcome.refuse && !outcome.changed) {
    ssize_t sent = emit(buffer, size);
    if (sent > 0) {
      error = errno;
      CommitSent(*image, connection, layer, raw, data, size, static_cast<std::size_t>(sent), side,
                 protocol, outcome);
      errno = error;
    }
    return sent;
  }
  if (!SameSocket(fd, connection)) {
    errno = error;
    return emit(buffer, size);
  }
  if (outcome.refuse) return RefuseConnection(fd, *image, connection, outcome);
  errno = error;
  return SendChangedCopy(fd, connection, layer, raw, *image, data, size, dontWait, emit);
}

// Several parts (writev, sendmsg): inspected one after another; when
// anything is to change, they are gathered into one copy and sent by
// `emitOne`, else the parts go as they are by `emitParts`.
template <class EmitParts, class EmitOne>
ssize_t SendPartsOnLayer(int fd, Connection& connection, Layer& layer, bool raw, const iovec* parts,
                         int partCount, bool dontWait, EmitParts&& emitParts, EmitOne&& emitOne) {
  const filter::ImageView* image = CurrentImage();
  if (image == nullptr) return emitParts();
  int error = errno;
  AdoptImage(connection, *image);
  SendSide side = layer.send;
  std::uint8_t protocol = layer.protocol.load(std::memory_order_relaxed);
  Outcome outcome;
  std::size_t total = 0;
  for (int i = 0; i < partCount; ++i) {
    if (parts[i].iov_base == nullptr || parts[i].iov_len == 0) continue;
    InspectSend(*image, raw, side, protocol, static_cast<const std::uint8_t*>(parts[i].iov_base),
                parts[i].iov_len, nullptr, outcome);
    total += parts[i].iov_len;
  }
  errno = error;
  if (!outcome.refuse && !outcome.changed) {
    ssize_t sent = emitParts();
    if (sent <= 0) return sent;
    error = errno;
    if (static_cast<std::size_t>(sent) == total) {
      Keep(*image, connection, layer, side, protocol, outcome);
    } else {
      // Part of it moved: the state follows what did.
      SendSide partSide = layer.send;
      std::uint8_t partProtocol = layer.protocol.load(std::memory_order_relaxed);
      Outcome partOutcome;
      std::size_t left = static_cast<std::size_t>(sent);
      for (int i = 0; i < partCount && left > 0; ++i) {
        if (parts[i].iov_base == nullptr) continue;
        std::size_t length = parts[i].iov_len < left ? parts[i].iov_len : left;
        InspectSend(*image, raw, partSide, partProtocol,
                    static_cast<const std::uint8_t*>(parts[i].iov_base), length, nullptr,
                    partOutcome);
        left -= length;
      }
      Keep(*image, connection, layer, partSide, partProtocol, partOutcome);
    }
    errno = error;
    return sent;
  }
  if (!SameSocket(fd, connection)) {
    errno = error;
    return emitParts();
  }
  if (outcome.refuse) return RefuseConnection(fd, *image, connection, outcome);
  CopyBuffer gathered(total);
  if (gathered.Data() == nullptr) {
    errno = error;
    return emitParts();
  }
  std::size_t at = 0;
  for (int i = 0; i < partCount; ++i) {
    if (parts[i].iov_base == nullptr || parts[i].iov_len == 0) continue;
    std::memcpy(gathered.Data() + at, parts[i].iov_base, parts[i].iov_len);
    at += parts[i].iov_len;
  }
  errno = error;
  return SendOnLayer(fd, connection, layer, raw, gathered.Data(), total, dontWait, emitOne);
}

// Data received on `layer` (`count` bytes in buffer): inspected and changed
// in place; -1 with ECONNRESET when the filter refuses it.
inline ssize_t ReceiveOnLayer(int fd, Connection& connection, Layer& layer, bool raw,
                              std::uint8_t* buffer, ssize_t count, bool peek) {
  if (count <= 0) return count;
  const filter::ImageView* image = CurrentImage();
  if (image == nullptr) return count;
  int error = errno;
  AdoptImage(connection, *image);
  Outcome outcome;
  InspectReceive(
      *image, raw, layer, buffer, static_cast<std::size_t>(count), peek,
      [&] { return SameSocket(fd, connection); }, outcome);
  if (outcome.refuse) return RefuseConnection(fd, *image, connection, outcome);
  if (!peek) ReportFindings(*image, connection, outcome);
  errno = error;
  return count;
}

}  // namespace lumarkin::winsock
