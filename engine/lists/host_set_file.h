// The host set the engine published (format/host_set.h), mapped for the
// engine's own look-ups (the resolver, the report receiver) through the one
// reader of published files (format/published.h), and checked whole, block
// sums included. Publishing one is engine/publish/publisher.h's.
#pragma once

#include <memory>
#include <string>

#include "format/published.h"

namespace lumarkin::filter::lists {

class MappedHostSet {
 public:
  // The set at `path`; null when it is missing, not the engine's own (this
  // user's, writable by nobody else), too large, or fails a check.
  static std::shared_ptr<const MappedHostSet> Map(const std::string& path);

  const HostSetView& View() const { return published_.View(); }

 private:
  MappedHostSet() = default;
  Published<HostSetView> published_;
};

}  // namespace lumarkin::filter::lists
