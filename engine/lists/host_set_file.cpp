/*
 * Maps the host set at a path for the effective user and returns it only when the mapping succeeds
 * and every check of the view passes, or null otherwise.
 */
#include "engine/lists/host_set_file.h"

#include <unistd.h>

namespace lumarkin::filter::lists {

std::shared_ptr<const MappedHostSet> MappedHostSet::Map(const std::string& path) {
  std::shared_ptr<MappedHostSet> set(new MappedHostSet);
  if (!set->published_.Map(path.c_str(), geteuid()) || !set->published_.View().VerifyAll()) {
    return nullptr;
  }
  return set;
}

}  // namespace lumarkin::filter::lists
