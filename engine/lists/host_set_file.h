// The host set's file in the runtime folder (format/host_set.h): publishing
// one (written whole under a temporary name, renamed into place, then
// announced in the control block), and mapping one for the engine's own
// look-ups (the resolver), checked whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "format/host_set_view.h"
#include "format/image.h"

namespace lumarkin::filter::lists {

// A published host set, mapped read-only and checked whole, block sums
// included.
class MappedHostSet {
 public:
  // The set at `path`; null when it is missing, not a regular file, too
  // large, or fails a check.
  static std::shared_ptr<const MappedHostSet> Map(const std::string& path);
  ~MappedHostSet();
  MappedHostSet(const MappedHostSet&) = delete;
  MappedHostSet& operator=(const MappedHostSet&) = delete;

  const HostSetView& View() const { return view_; }

 private:
  MappedHostSet() = default;
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
  HostSetView view_;
};

class HostSetPublisher {
 public:
  HostSetPublisher() = default;
  ~HostSetPublisher();
  HostSetPublisher(const HostSetPublisher&) = delete;
  HostSetPublisher& operator=(const HostSetPublisher&) = delete;

  // Maps the control block in `folder` (the image's publisher made it) and
  // removes temporary sets that an earlier engine left behind. False when
  // there is no control block of the engine's.
  bool Open(const std::string& folder);
  void Close();
  std::string Path() const;
  // The generation the control block announces (0: no set in force).
  std::uint64_t Announced() const;
  // The generation the next publication will carry.
  std::uint64_t NextGeneration() const;
  // Stamps `bytes` with NextGeneration(), writes it whole under a temporary
  // name, renames it into place, calls `beforeAnnounce` (when given) and
  // announces it. False when it could not be written; the set in force
  // stays.
  bool Publish(std::vector<std::uint8_t>& bytes, const std::function<void()>& beforeAnnounce = {});
  // Announces `generation` again: the set already in the file, after the
  // control block was made anew.
  void Announce(std::uint64_t generation);
  // No set in force: the announcement is 0, and the file goes.
  void Withdraw();

 private:
  std::string folder_;
  ControlBlock* control_ = nullptr;
  std::uint64_t lastPublished_ = 0;
};

}  // namespace lumarkin::filter::lists
