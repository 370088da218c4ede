// Putting a filter image in force, and taking it back (format/image.h tells
// the files and their order of writing).
#pragma once

#include <cstdint>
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
  // removes temporary images that an earlier engine left behind. False when
  // the folder or the control block cannot be used.
  bool Open(const std::string& folder);
  bool IsOpen() const { return control_ != nullptr; }
  // The generation the next publication will carry.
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
  void Close();

 private:
  std::string folder_;
  ControlBlock* control_ = nullptr;
};

}  // namespace lumarkin::filter
