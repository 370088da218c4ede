/*
 * Maps the SafeSearch switches to the image's bits and drives the lists worker. The worker is
 * either started with a full set of settings or, when already running on the same folder, handed
 * only changed lists.
 */
#include "engine/lists/service.h"

#include "format/image.h"
#include "platform/kernel.h"

namespace lumarkin::filter::lists {

std::uint16_t SafeSearchBits(const settings::SafeSearchSettings& switches) {
  std::uint16_t bits = 0;
  if (switches.google) bits |= kSafeSearchGoogle;
  // Moderate and strict are two values of one YouTube setting, so at most one of the two YouTube
  // bits is set.
  if (switches.youtube == settings::YouTubeRestriction::kModerate) {
    bits |= kSafeSearchYouTubeModerate;
  }
  if (switches.youtube == settings::YouTubeRestriction::kStrict) bits |= kSafeSearchYouTubeStrict;
  if (switches.bing) bits |= kSafeSearchBing;
  if (switches.duckDuckGo) bits |= kSafeSearchDuckDuckGo;
  if (switches.brave) bits |= kSafeSearchBrave;
  return bits;
}

std::uint16_t HostListsService::SafeSearchBits() const {
  return lists::SafeSearchBits(settings_.safeSearch);
}

void HostListsService::Start(const std::string& runtimeFolder, Publisher& publisher,
                             std::function<void(std::shared_ptr<const MappedHostSet>)> inForce) {
  // While the worker runs on the same folder, the publisher and inForce passed here are ignored,
  // and Update is called only when the lists differ from those last given. A different folder, or
  // a worker that is not running, leads to Start with complete settings.
  if (worker_.Running() && runtimeFolder == runtimeFolder_) {
    if (settings_.lists != given_) worker_.Update(settings_.lists);
    given_ = settings_.lists;
    return;
  }
  WorkerSettings settings;
  settings.windowsDirectory = platform::WindowsDirectory();
  settings.runtimeFolder = runtimeFolder;
  settings.publisher = &publisher;
  settings.inForce = std::move(inForce);
  runtimeFolder_ = runtimeFolder;
  given_ = settings_.lists;
  worker_.Start(settings, settings_.lists);
}

void HostListsService::Stop() { worker_.Stop(); }

void HostListsService::Poll(const std::function<void(const std::string&)>& log) {
  for (const std::string& line : worker_.TakeLogLines()) log(line);
}

}  // namespace lumarkin::filter::lists
