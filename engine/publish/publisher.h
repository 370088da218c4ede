// Putting what the engine publishes in force, and taking it back: the
// filter image and the subscribed lists' host set, each written whole under
// a temporary name, renamed into place and then announced in the control
// block (format/image.h tells the files and their order of writing). The
// one writer of the runtime folder's published files; programs read them
// through format/published.h.
//
// The engine publishes images on its own thread and host sets on the lists'
// worker's, through the one Publisher: the two touch different files and
// different fields of the control block. Open and Close are called while
// neither publishes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format/image.h"

namespace lumarkin::filter {

class Publisher {
 public:
  Publisher() = default;
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Opens (or makes) the control block in `folder`, the runtime folder, and
  // removes the temporary files that an earlier engine left behind. False
  // when the folder or the control block cannot be used.
  bool Open(const std::string& folder);
  bool IsOpen() const { return control_ != nullptr; }
  void Close();

  // ---- The image ----
  // The generation the next image will carry.
  std::uint64_t NextGeneration() const;
  // Writes `image` (stamped with NextGeneration()) whole under a temporary
  // name, renames it into place and then raises the generation. False when
  // it could not be written; the image in force stays.
  bool Publish(std::vector<std::uint8_t>& image);
  // Filtering off: the state says withdrawn, the generation is raised.
  void Withdraw();
  // Announces the TLS gateway's PROXY listener port (0: none) in the
  // control block; the programs read it at their next connection.
  void SetGatewayPort(std::uint16_t port);

  // ---- The host set ----
  std::string HostSetPath() const;
  // The generation the control block announces (0: no set in force).
  std::uint64_t AnnouncedHostSet() const;
  // The generation the next host set will carry.
  std::uint64_t NextHostSetGeneration() const;
  // Stamps `bytes` with NextHostSetGeneration(), writes it whole under a
  // temporary name, renames it into place, calls `beforeAnnounce` (when
  // given) and announces it. False when it could not be written; the set in
  // force stays.
  bool PublishHostSet(std::vector<std::uint8_t>& bytes,
                      const std::function<void()>& beforeAnnounce = {});
  // Announces `generation` again: the set already in the file, after the
  // control block was made anew.
  void AnnounceHostSet(std::uint64_t generation);
  // No set in force: the announcement is 0, and the file goes.
  void WithdrawHostSet();

 private:
  // Puts `bytes` at the folder's `name` whole, readable by all and writable
  // by nobody, through `temporaryPrefix` + this process's id.
  bool WriteWhole(const char* name, const char* temporaryPrefix,
                  const std::vector<std::uint8_t>& bytes) const;

  std::string folder_;
  ControlBlock* control_ = nullptr;
  std::uint64_t lastHostSet_ = 0;  // the worker's thread's
};

}  // namespace lumarkin::filter
