/*
 * Runs the subscribed lists on a thread of its own. Start takes the settings and lists and starts
 * Run, which loops over a Pass and then waits on the condition variable for the file-check
 * interval, or until Update, Wake or Stop sets a flag. Each Pass prepares every list's content,
 * which is a download's local copy (refreshed when due or forced), a local file or a category
 * folder. UpdateSet then compiles and publishes the host set only when the digest of the used
 * lists' settings and file identities differs from that of the set in force. Statuses the pass
 * changed are logged and written to the status file, and stale copies are removed. Update and Wake
 * hand work over under mutex_, while stopping_ is read lock-free to cancel downloads and compiles.
 */
#include "engine/lists/worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <utility>

#include "engine/lists/compiler.h"
#include "engine/lists/sources.h"
#include "platform/fnv.h"

namespace lumarkin::filter::lists {

// What the worker knows of one list from pass to pass. TakeLists moves it over whole when an equal
// setting comes again, so its status, counts and failure mark survive an Update.
struct ListsWorker::List {
  settings::HostListSetting setting;
  settings::HostListStatus status;
  // Set by PrepareContent only when the content has a path and a non-empty identity. Only such
  // lists enter the digest and the compile, and Pass or UpdateSet clear it to leave a list out.
  bool hasContent = false;
  ListContent content;
  // One FileIdentity string, or for a category folder one per category file joined in order; empty
  // when the file is missing.
  std::string identity;  // of the content, for the digest
  ReadCounts counts;     // of the last reading
  // A content that failed while being compiled, with why: left out until
  // it changes.
  std::string failedIdentity;
  std::string failedProblem;
};

namespace {

// Folder under the Windows directory holding each download's last good copy, named by CopyName.
constexpr char kCopiesFolder[] = "LISTS";
constexpr char kCopySuffix[] = ".list";

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Always 16 lowercase hex digits, zero-padded, which with the terminator fills the 17-byte buffer;
// e.g. 255 gives "00000000000000ff".
std::string Hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The same source address always maps to the same copy name, so RemoveStaleCopies can tell copies
// apart by shape and by recomputing the names still in use.
std::string CopyName(const std::string& source) {
  return Hex(platform::Fnv1a(source.data(), source.size())) + kCopySuffix;
}

// What identifies a file's content as it is now ("" when it is missing).
std::string FileIdentity(const std::string& path, struct stat* out = nullptr) {
  // Device, inode, size and nanosecond modification time, ending in ';'. Both a rewrite in place
  // and a replacement by rename change it, and stat failing for any reason reads as missing.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  if (out != nullptr) *out = info;
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec) + ";";
}

// Seconds only; 0 when stat fails.
std::int64_t FileMtime(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_mtim.tv_sec) : 0;
}

// Local time to the minute, for the status texts.
std::string Date(std::int64_t time) {
  std::time_t seconds = static_cast<std::time_t>(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// Counts what a content gives, without keeping it.
class CountingSink : public NameSink {
 public:
  // Names and exceptions are counted alike: the flag is ignored.
  void Name(std::string_view, bool) override { ++names; }
  std::uint64_t names = 0;
};

// A list file: a text file of names, or an archive of categories when
// categories are named.
ListContent::Kind FileKind(const std::vector<std::string>& categories) {
  // Only file paths reach this, so naming categories means the file must be an archive of the
  // category tree; PrepareLocal picks the folder kind itself before asking.
  return categories.empty() ? ListContent::Kind::kTextFile : ListContent::Kind::kCategoryArchive;
}

// Why the downloaded file at `path` is no host list, or "" when it is one:
// it must read, give names, and have no more lines refused than taken.
std::string NotAHostList(const std::string& path, const std::vector<std::string>& categories,
                         const std::atomic<bool>* stopping) {
  // The download is read in full into a sink that only counts, so a bad download is refused before
  // it can replace the copy.
  ListContent check;
  check.path = path;
  check.categories = categories;
  check.kind = FileKind(categories);
  CountingSink counter;
  ReadCounts counts;
  bool read = ReadListContent(check, counter, counts, stopping);
  if (!read) return counts.problem;
  // E.g. 40 taken and 41 refused is refused as "41 of 81 lines could not be taken", while 40 and
  // 40 passes; nothing taken is refused whatever the refusals.
  if (counts.taken == 0 || counts.refused > counts.taken) {
    return std::to_string(counts.refused) + " of " + std::to_string(counts.taken + counts.refused) +
           " lines could not be taken";
  }
  return {};
}

}  // namespace

ListsWorker::ListsWorker() = default;
ListsWorker::~ListsWorker() { Stop(); }

void ListsWorker::Start(const WorkerSettings& settings,
                        std::vector<settings::HostListSetting> lists) {
  // Any running thread is joined first, so settings_ and lists_ are never written while Run reads
  // them.
  Stop();
  settings_ = settings;
  TakeLists(std::move(lists));
  std::string statusFile = settings_.windowsDirectory + "/" + settings::kListStatusFileName;
  // Run forces a pass only for a request time later than this, so a request the status file
  // already records as handled is not taken up again.
  handledRequest_ = settings::UpdateHandledTime(statusFile.c_str());
  stopping_ = false;
  woken_ = false;
  // Lists handed over by Update before this Start are dropped in favour of the lists just taken.
  pendingLists_.reset();
  passes_ = 0;
  thread_ = std::thread([this] { Run(); });
}

void ListsWorker::Update(std::vector<settings::HostListSetting> lists) {
  std::lock_guard lock(mutex_);
  // Replaces any lists handed over earlier and not yet taken, so only the latest Update counts.
  pendingLists_ = std::move(lists);
  woken_ = true;
  wake_.notify_all();
}

void ListsWorker::TakeLists(std::vector<settings::HostListSetting> lists) {
  std::string statusFile = settings_.windowsDirectory + "/" + settings::kListStatusFileName;
  std::vector<List> taken;
  for (settings::HostListSetting& setting : lists) {
    // Lists past kHostSetMaxLists are dropped, in the order given.
    if (taken.size() == kHostSetMaxLists) break;
    // A list that stays keeps what the worker knows of it.
    auto kept = std::find_if(lists_.begin(), lists_.end(),
                             [&setting](const List& list) { return list.setting == setting; });
    if (kept != lists_.end()) {
      taken.push_back(std::move(*kept));
      lists_.erase(kept);
      continue;
    }
    List list;
    // A new list starts from the status the status file holds for that setting.
    list.status = settings::ReadListStatus(setting, statusFile.c_str());
    list.setting = std::move(setting);
    taken.push_back(std::move(list));
  }
  lists_ = std::move(taken);
}

void ListsWorker::Wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  wake_.notify_all();
}

void ListsWorker::Stop() {
  // Only a started thread is stopped, so a second Stop, or the destructor after Stop, does
  // nothing.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that Run's wait cannot miss it between testing its predicate and
    // sleeping.
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
}

std::vector<std::string> ListsWorker::TakeLogLines() {
  std::lock_guard lock(mutex_);
  return std::exchange(logLines_, {});
}

void ListsWorker::Note(const std::string& line) {
  std::lock_guard lock(mutex_);
  // Lines past 200 not yet taken are dropped.
  if (logLines_.size() < 200) logLines_.push_back(line);
}

void ListsWorker::Run() {
  while (!stopping_) {
    std::optional<std::vector<settings::HostListSetting>> lists;
    {
      std::lock_guard lock(mutex_);
      // The swap takes any pending lists and leaves pendingLists_ empty, so TakeLists runs
      // unlocked and a later Update is taken at the next pass.
      lists.swap(pendingLists_);
    }
    if (lists) TakeLists(std::move(*lists));
    // A settings file name without a slash is taken as relative to the Windows directory.
    std::string settingsFile = settings_.settingsFile.find('/') != std::string::npos
                                   ? settings_.settingsFile
                                   : settings_.windowsDirectory + "/" + settings_.settingsFile;
    std::int64_t request = settings::UpdateRequestTime(settingsFile.c_str());
    // Only a request newer than the last one handled forces downloads. Raising handledRequest_
    // makes one request force a single pass.
    bool force = request > handledRequest_;
    if (force) handledRequest_ = request;
    Pass(force);
    ++passes_;
    std::unique_lock lock(mutex_);
    // Returns at once if a wake came during the pass, since woken_ stayed set; clearing it under
    // the lock lets the next wake cut the following wait short.
    wake_.wait_for(lock, settings_.fileCheckInterval,
                   [this] { return woken_ || stopping_.load(); });
    woken_ = false;
  }
}

// hasContent and identity are cleared first, so a list whose preparation fails adds nothing to the
// digest. False only when a download was cut short by stopping.
bool ListsWorker::PrepareContent(List& list, bool force, std::int64_t now) {
  std::vector<std::string> categories = SplitCategories(list.setting.categories);
  list.hasContent = false;
  list.identity.clear();
  if (IsAddress(list.setting.source)) return PrepareCopy(list, categories, force, now);
  PrepareLocal(list, categories, now);
  return true;
}

bool ListsWorker::PrepareCopy(List& list, const std::vector<std::string>& categories, bool force,
                              std::int64_t now) {
  settings::HostListStatus& status = list.status;
  std::string folder = settings_.windowsDirectory + "/" + kCopiesFolder;
  std::string copy = folder + "/" + CopyName(list.setting.source);
  struct stat copyInfo {};
  bool copyExists = !FileIdentity(copy, &copyInfo).empty();
  // After a check with a problem the copy is tried again after the retry interval, otherwise after
  // the refresh interval. With the defaults, a failed check at 10:00 is retried at 11:00 and a
  // good one the next day.
  std::int64_t wait =
      status.problem.empty() ? settings_.refreshInterval.count() : settings_.retryInterval.count();
  if (force || !copyExists || now - status.checked >= wait) {
    std::optional<std::int64_t> copyTime;
    if (copyExists) copyTime = copyInfo.st_mtim.tv_sec;
    if (!Download(list, categories, folder, copy, copyTime, now)) {
      return false;
    }
  }
  list.identity = FileIdentity(copy);
  // With no copy at all, because the first download failed or was refused, the list has no
  // content; the download's problem stays, or one is set.
  if (list.identity.empty()) {
    if (status.problem.empty()) status.problem = "no copy downloaded yet";
    return true;
  }
  list.content.path = copy;
  list.content.categories = categories;
  list.content.kind = FileKind(categories);
  list.hasContent = true;
  // The copy's own time is used only when no update time was recorded.
  if (status.updated == 0) status.updated = FileMtime(copy);
  return true;
}

bool ListsWorker::Download(List& list, const std::vector<std::string>& categories,
                           const std::string& folder, const std::string& copy,
                           std::optional<std::int64_t> copyTime, std::int64_t now) {
  settings::HostListStatus& status = list.status;
  // The folder may already exist, and any other failure here surfaces as the rename below failing.
  mkdir(folder.c_str(), 0770);
  // The download goes beside the copy under ".new", so the copy in use is never overwritten by a
  // partial or refused file.
  std::string download = copy + ".new";
  FetchResult fetched =
      Fetch(list.setting.source, download, copyTime.value_or(0), settings_.fetch, &stopping_);
  // On stop the partial file is removed and the status left untouched, so the interrupted check is
  // not recorded.
  if (stopping_) {
    unlink(download.c_str());
    return false;
  }
  // Any finished attempt counts as a check, so the retry or refresh wait starts now.
  status.checked = now;
  status.problem.clear();
  // The date shown is the recorded update time, or the copy's file time when none was recorded.
  std::string keeping = copyTime ? "; the copy of " +
                                       Date(status.updated > 0 ? status.updated : *copyTime) +
                                       " stays in use"
                                 : "";
  // Any other fetch outcome leaves the copy as it is and the problem cleared.
  if (fetched.outcome == FetchOutcome::kDownloaded) {
    std::string notAList = NotAHostList(download, categories, &stopping_);
    if (stopping_) {
      unlink(download.c_str());
      return false;
    }
    if (!notAList.empty()) {
      unlink(download.c_str());
      status.problem = "the download is not a host list (" + notAList + ")" + keeping;
    } else if (rename(download.c_str(), copy.c_str()) != 0) {
      unlink(download.c_str());
      status.problem = "cannot keep the download in " + folder + keeping;
    } else {
      // The server's modification time, when given, becomes the copy's, which the next check
      // passes to Fetch as copyTime.
      if (fetched.modified > 0) {
        timespec times[2] = {{fetched.modified, 0}, {fetched.modified, 0}};
        utimensat(AT_FDCWD, copy.c_str(), times, 0);
      }
      status.updated = now;
    }
  } else if (fetched.outcome == FetchOutcome::kFailed) {
    status.problem = "download failed: " + fetched.problem + keeping;
  }
  return true;
}

void ListsWorker::PrepareLocal(List& list, const std::vector<std::string>& categories,
                               std::int64_t now) {
  const settings::HostListSetting& setting = list.setting;
  settings::HostListStatus& status = list.status;
  // Problems are worked out afresh each pass, so a source that reads again loses its old problem.
  status.problem.clear();
  struct stat info {};
  if (stat(setting.source.c_str(), &info) != 0) {
    status.problem = "cannot read " + setting.source + ": " + std::strerror(errno);
    return;
  }
  list.content.path = setting.source;
  list.content.categories = categories;
  // Starts at the source's own time and, for a folder, rises to the newest category file's time.
  std::int64_t updated = info.st_mtim.tv_sec;
  if (S_ISDIR(info.st_mode)) {
    if (categories.empty()) {
      status.problem = setting.source + " is a folder: name the categories to take from it";
      return;
    }
    list.content.kind = ListContent::Kind::kCategoryFolder;
    for (const std::string& category : categories) {
      struct stat file {};
      std::string identity = FileIdentity(setting.source + "/" + category + "/domains", &file);
      // A single missing category leaves the whole folder without content.
      if (identity.empty()) {
        status.problem = "no category \"" + category + "\" in " + setting.source;
        return;
      }
      list.identity += identity;
      if (file.st_mtim.tv_sec > updated) updated = file.st_mtim.tv_sec;
    }
  } else {
    list.content.kind = FileKind(categories);
    list.identity = FileIdentity(setting.source);
  }
  // checked and updated are set only when the source could be read; the early returns leave them
  // as they were.
  status.checked = now;
  status.updated = updated;
  list.hasContent = !list.identity.empty();
}

// Deletes only names of the exact CopyName shape (16 lowercase hex digits, then ".list") that
// match no address now listed; ".new" files and any other files in the folder are left alone.
void ListsWorker::RemoveStaleCopies() {
  std::set<std::string> kept;
  for (const List& list : lists_) {
    if (IsAddress(list.setting.source)) kept.insert(CopyName(list.setting.source));
  }
  std::string folder = settings_.windowsDirectory + "/" + kCopiesFolder;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() != 16 + std::strlen(kCopySuffix) || !name.ends_with(kCopySuffix)) continue;
    // find_first_not_of gives 16 only when the first 16 characters are hex, the 17th being the
    // suffix's dot.
    if (name.find_first_not_of("0123456789abcdef") != 16) continue;
    if (kept.count(name) == 0) unlinkat(dirfd(dir), name.c_str(), 0);
  }
  closedir(dir);
}

// Covers each used list's name, level, source, categories and identity, in list order. Reordering
// lists, changing a setting or any file change gives a new digest, and so a new compile.
std::uint64_t ListsWorker::Digest() const {
  std::string text;
  for (const List& list : lists_) {
    if (!list.hasContent) continue;
    const settings::HostListSetting& setting = list.setting;
    text += setting.name + '\n' + std::to_string(setting.level) + '\n' + setting.source + '\n' +
            setting.categories + '\n' + list.identity + '\n';
  }
  return platform::Fnv1a(text.data(), text.size());
}

bool ListsWorker::UpdateSet(std::int64_t now) {
  const std::uint64_t digest = Digest();
  std::vector<List*> used;
  for (List& list : lists_) {
    if (list.hasContent) used.push_back(&list);
  }
  // Without the engine's publisher (its runtime folder unusable) nothing is
  // published: a closed one announces nothing and writes nothing.
  Publisher closed;
  Publisher* publisher = settings_.publisher != nullptr ? settings_.publisher : &closed;
  if (used.empty()) {
    // With nothing to use, a set in force or announced is withdrawn and inForce told null once;
    // later empty passes find neither and do nothing.
    if (current_ != nullptr || publisher->AnnouncedHostSet() != 0) {
      publisher->WithdrawHostSet();
      current_.reset();
      if (settings_.inForce) settings_.inForce(nullptr);
    }
    return true;
  }
  // On first use since Start, a set already published at the host set path is reused when its
  // sources digest matches, so no compile is needed.
  if (current_ == nullptr) {
    // The set an earlier engine published may be the one these lists make.
    current_ = MappedHostSet::Map(publisher->HostSetPath());
    if (current_ != nullptr && current_->View().SourcesDigest() != digest) current_.reset();
    if (current_ != nullptr) {
      if (settings_.inForce) settings_.inForce(current_);
      if (publisher->AnnouncedHostSet() == 0) {
        publisher->AnnounceHostSet(current_->View().Generation());
      }
    }
  }
  // The set in force was made from exactly these lists.
  if (current_ != nullptr && current_->View().SourcesDigest() == digest) return true;

  std::vector<CompileList> inputs;
  // Only the first call of a list's read stores its counts, should the compile read it more than
  // once.
  std::vector<bool> firstReading(used.size(), true);
  for (std::size_t i = 0; i < used.size(); ++i) {
    List& list = *used[i];
    CompileList input;
    input.name = list.setting.name.empty() ? list.setting.source : list.setting.name;
    input.level = list.setting.level;
    struct stat info {};
    if (list.content.kind == ListContent::Kind::kTextFile &&
        stat(list.content.path.c_str(), &info) == 0) {
      // A size-based estimate for text files only: e.g. a 2,000,000-byte file gives 100,000.
      input.expectedNames = static_cast<std::uint64_t>(info.st_size) / 20;
    }
    // The lambda holds references to list and firstReading, which live only as long as this call,
    // so the reads must all happen inside CompileHostSet.
    input.read = [this, &list, &firstReading, i](NameSink& sink) {
      ReadCounts counts;
      bool read = ReadListContent(list.content, sink, counts, &stopping_);
      if (firstReading[i]) {
        list.counts = counts;
        firstReading[i] = false;
      }
      return read;
    };
    inputs.push_back(std::move(input));
  }
  CompileOptions options;
  options.sourcesDigest = digest;
  options.cancel = &stopping_;
  // Mixing in the time gives sets compiled from the same lists at different times different seeds.
  options.seed = platform::Fnv1a(&now, sizeof now) ^ digest;
  CompileResult compiled = CompileHostSet(inputs, options);
  // True ends Pass's retry loop, and Pass then returns without writing statuses.
  if (stopping_) return true;
  if (!compiled.ok) {
    bool leftOut = false;
    for (List* list : used) {
      // A list whose reading set counts.problem is marked failed under its present identity and
      // left out. If any list was, false asks Pass to compile the rest again.
      if (list->counts.problem.empty()) continue;
      list->status.problem = list->counts.problem;
      list->failedIdentity = list->identity;
      list->failedProblem = list->counts.problem;
      list->hasContent = false;
      leftOut = true;
    }
    if (leftOut) return false;
    // No list failed on its own account: the failure is noted and the set in force stays.
    Note("The subscribed host lists could not be compiled: " + compiled.problem);
    return true;
  }
  for (std::size_t i = 0; i < used.size(); ++i) {
    settings::HostListStatus& status = used[i]->status;
    // compiled.lists is indexed like inputs, and so like used.
    status.names = static_cast<std::int64_t>(compiled.lists[i].names);
    status.exceptions = static_cast<std::int64_t>(compiled.lists[i].exceptions);
    status.refusedLines = static_cast<std::int64_t>(used[i]->counts.refused);
    status.firstRefused = used[i]->counts.firstRefused;
  }
  // Whoever looks names up in the engine (and reads the programs' reports
  // of hits) has the set before the programs are told of it.
  std::shared_ptr<const MappedHostSet> mapped;
  // The callback maps the published file and hands it to inForce; the mapping becomes current_
  // only when publishing succeeded.
  bool published = publisher->PublishHostSet(compiled.bytes, [this, publisher, &mapped] {
    mapped = MappedHostSet::Map(publisher->HostSetPath());
    if (mapped != nullptr && settings_.inForce) settings_.inForce(mapped);
  });
  if (!published) {
    Note("The subscribed host lists' set could not be written in " + settings_.runtimeFolder);
    return true;
  }
  std::vector<std::uint8_t>().swap(compiled.bytes);
  // If nothing was mapped, current_ keeps its old set, whose digest differs, so the next pass
  // compiles again.
  if (mapped != nullptr) current_ = std::move(mapped);
  return true;
}

void ListsWorker::Pass(bool force) {
  // One time for the whole pass, so every list's checked time and the seed agree.
  const std::int64_t now = Now();
  std::vector<settings::HostListStatus> before;
  for (const List& list : lists_) before.push_back(list.status);

  for (List& list : lists_) {
    // Stopping ends the pass before any status is written.
    if (!PrepareContent(list, force, now)) return;  // stopping
    // A list that failed in a compile stays out while its identity is unchanged; any change to the
    // file's device, inode, size or time lets it in again.
    if (list.hasContent && list.identity == list.failedIdentity) {
      list.hasContent = false;
      list.status.problem = list.failedProblem;
    }
  }
  // A list that fails while it is compiled (a damaged archive) is left out,
  // and the rest compiled again.
  for (int attempt = 0; attempt < 3 && !stopping_; ++attempt) {
    if (UpdateSet(now)) break;
  }
  if (stopping_) return;

  bool changed = false;
  for (std::size_t i = 0; i < lists_.size(); ++i) {
    const settings::HostListStatus& status = lists_[i].status;
    if (status == before[i]) continue;
    changed = true;
    // Only a problem that is new or different is logged, so a lasting problem is logged once.
    if (!status.problem.empty() && status.problem != before[i].problem) {
      std::string name =
          lists_[i].setting.name.empty() ? lists_[i].setting.source : lists_[i].setting.name;
      Note("Host list \"" + name + "\": " + status.problem);
    }
  }
  // A forced pass writes the statuses even unchanged; stale copies are removed only on a write.
  if (changed || force) {
    std::vector<std::pair<settings::HostListSetting, settings::HostListStatus>> statuses;
    for (const List& list : lists_) statuses.emplace_back(list.setting, list.status);
    std::string statusFile = settings_.windowsDirectory + "/" + settings::kListStatusFileName;
    settings::WriteListStatuses(statuses, handledRequest_, statusFile.c_str());
    RemoveStaleCopies();
  }
}

}  // namespace lumarkin::filter::lists
