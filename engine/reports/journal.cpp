// The engine's entries in the journal, written off the intake (journal.h).
#include "engine/reports/journal.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <syslog.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/reports/journal_ids.h"
#include "platform/safe_text.h"

namespace lumarkin::filter {

namespace {

// Names remembered by uid on the writer's thread: the password database may
// be a directory server, asked once per user rather than once per violation.
constexpr std::size_t kNamesKept = 1024;

// One queued entry, either a violation or a news line as `isViolation` says; the other half stays
// unused. The default of true lets Add fill only `violation`, while Tell clears the flag and fills
// `news` and `line`.
struct Item {
  bool isViolation = true;
  Violation violation;
  EngineNews news = EngineNews::kStarted;
  std::string line;
};

// The MESSAGE_ID for each news kind. The return after the switch serves a value outside the
// enumerators and gives it the failure's id, as NewsName gives it the failure's name.
std::string_view NewsId(EngineNews news) {
  switch (news) {
    case EngineNews::kStarted:
      return journal::kEngineStarted;
    case EngineNews::kStopped:
      return journal::kEngineStopped;
    case EngineNews::kFailed:
      return journal::kEngineFailed;
    case EngineNews::kRecovered:
      return journal::kEngineRecovered;
    case EngineNews::kMail:
      return journal::kMailProblem;
    case EngineNews::kLists:
      return journal::kListProblem;
    case EngineNews::kGateway:
      return journal::kGatewayProblem;
    case EngineNews::kOverload:
      return journal::kOverload;
    case EngineNews::kUnfiltered:
      return journal::kUnfilteredProgram;
    case EngineNews::kOptions:
      return journal::kOptionsProblem;
    case EngineNews::kPolicy:
      return journal::kPolicyTaken;
    case EngineNews::kPolicyProblem:
      return journal::kPolicyProblem;
  }
  return journal::kEngineFailed;
}

// One entry's fields, kept until sent.
class Fields {
 public:
  // Each field is stored as one owned "NAME=value" string, so the iovecs built in Send point into
  // storage that lives as long as this object.
  void Add(std::string_view name, std::string_view value) {
    std::string field;
    field.reserve(name.size() + 1 + value.size());
    field.append(name).append(1, '=').append(value);
    fields_.push_back(std::move(field));
  }
  // The iovecs point into `fields_`, which must not change until `send` returns. The result is
  // `send`'s own: 0, or a negative errno.
  int Send(JournalWriter::Send send) {
    std::vector<iovec> vectors;
    vectors.reserve(fields_.size());
    for (std::string& field : fields_) vectors.push_back({field.data(), field.size()});
    return send(vectors.data(), static_cast<int>(vectors.size()));
  }

 private:
  std::vector<std::string> fields_;
};

// Gives sd_journal_sendv the signature of JournalWriter::Send, so it can be the default in State.
int SendToJournal(const iovec* fields, int count) { return sd_journal_sendv(fields, count); }

// 128 random bits in hexadecimal, as `systemd-id128 new` writes them; from
// the clock and the process when the kernel gives no random bytes.
std::string SessionId() {
  sd_id128_t id{};
  if (sd_id128_randomize(&id) < 0) {
    id.qwords[0] = static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count());
    id.qwords[1] = static_cast<std::uint64_t>(getpid());
  }
  // SD_ID128_STRING_MAX makes room for 32 hex digits and the terminator. The returned pointer is
  // `text`, which is copied into the std::string before it goes out of scope.
  char text[SD_ID128_STRING_MAX];
  return sd_id128_to_string(id, text);
}

// True only when the path exists and is a socket. A stat error, or a file of any other type there,
// gives false, and Start then leaves the writer off.
bool JournalSocketThere() {
  struct stat status{};
  return stat(kJournalSocket, &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

const char* NewsName(EngineNews news) {
  switch (news) {
    case EngineNews::kStarted:
      return "started";
    case EngineNews::kStopped:
      return "stopped";
    case EngineNews::kFailed:
      return "failed";
    case EngineNews::kRecovered:
      return "recovered";
    case EngineNews::kMail:
      return "mail";
    case EngineNews::kLists:
      return "lists";
    case EngineNews::kGateway:
      return "gateway";
    case EngineNews::kOverload:
      return "overload";
    case EngineNews::kUnfiltered:
      return "unfiltered program";
    case EngineNews::kOptions:
      return "options";
    case EngineNews::kPolicy:
      return "policy";
    case EngineNews::kPolicyProblem:
      return "policy problem";
  }
  return "failed";
}

// Info for start and stop, error for failure, notice for recovery, unfiltered programs and policy.
// Every other kind gets warning, including values outside the enumerators.
int NewsPriority(EngineNews news) {
  switch (news) {
    case EngineNews::kStarted:
    case EngineNews::kStopped:
      return LOG_INFO;
    case EngineNews::kFailed:
      return LOG_ERR;
    case EngineNews::kRecovered:
    case EngineNews::kUnfiltered:
    case EngineNews::kPolicy:
      return LOG_NOTICE;
    default:
      return LOG_WARNING;
  }
}

// Levels 1 and below get notice (5), and 2 and above get warning (4). For example, level 3 gives
// 4.
int ViolationPriority(int level) { return level <= 1 ? LOG_NOTICE : LOG_WARNING; }

// The lambda in Start holds its own shared_ptr to this, so it outlives the thread even while the
// writer is being torn down.
struct JournalWriter::State {
  std::mutex mutex;
  std::condition_variable wake;     // the thread: something queued, or stop
  std::condition_variable written;  // WaitWritten: the queue emptied
  std::deque<Item> queue;
  std::size_t queueLimit = kJournalQueue;
  // An empty queue alone does not mean all is written. After the swap in Run the batch is still
  // being sent, and WaitWritten must not return during that time.
  bool writing = false;  // the thread holds a batch taken from the queue
  bool stop = false;
  Totals totals;
  std::uint64_t droppedTold = 0;  // the counts as last told in the journal
  std::uint64_t unsentTold = 0;
  std::string profile;
  std::string session;          // this writer's id, LUMARKIN_SERIAL's first part
  std::uint64_t serials = 0;    // violations numbered so far (the thread's)
  Send send = SendToJournal;
  std::map<std::uint32_t, std::string> names;  // the thread's own

  // Remembers each uid's name on the writer's thread. On the 1025th distinct uid the whole map is
  // cleared rather than one name evicted. The returned reference stays valid until the next clear,
  // and ViolationFields makes no second call that could clear it.
  const std::string& NameOf(std::uint32_t uid) {
    auto found = names.find(uid);
    if (found != names.end()) return found->second;
    if (names.size() >= kNamesKept) names.clear();
    return names.emplace(uid, UserName(uid)).first->second;
  }

  // The fields every entry carries. LUMARKIN_PROFILE is left out when the profile is empty.
  void Common(Fields& fields, std::string_view id, int priority) {
    fields.Add("MESSAGE_ID", id);
    fields.Add("PRIORITY", std::to_string(priority));
    fields.Add("SYSLOG_IDENTIFIER", "lumarkin");
    if (!profile.empty()) fields.Add("LUMARKIN_PROFILE", profile);
  }

  // Each text field is cut by SafeText to its own cap: the program to 32, the entry and listed
  // name to 127, the seen text to 80, the host to 96. A host-list hit carries the list and the
  // listed name instead of the entry, and a no-Internet hit carries neither.
  Fields ViolationFields(const Violation& violation) {
    const std::string& name = NameOf(violation.uid);
    Fields fields;
    fields.Add("MESSAGE", LogLine(violation, UserLabel(violation.uid, name)));
    Common(fields, journal::ViolationId(static_cast<std::uint8_t>(violation.kind)),
           ViolationPriority(violation.level));
    if (!name.empty()) fields.Add("LUMARKIN_USER", name);
    fields.Add("LUMARKIN_UID", std::to_string(violation.uid));
    fields.Add("LUMARKIN_PROGRAM", platform::SafeText(violation.program, 32));
    fields.Add("LUMARKIN_PID", std::to_string(violation.pid));
    fields.Add("LUMARKIN_KIND", KindName(violation.kind));
    fields.Add("LUMARKIN_LEVEL", std::to_string(violation.level));
    if (violation.kind == ViolationKind::kHostList) {
      fields.Add("LUMARKIN_LIST", platform::SafeText(violation.list, 60));
      fields.Add("LUMARKIN_LISTED_NAME", platform::SafeText(violation.listed, 127));
    } else if (violation.kind != ViolationKind::kNoInternet) {
      fields.Add("LUMARKIN_ENTRY", platform::SafeText(violation.entry, 127));
    }
    fields.Add("LUMARKIN_ACTIONS", ActionNames(violation.actions));
    fields.Add("LUMARKIN_TEXT", platform::SafeText(violation.seen, 80));
    if (!violation.where.empty()) {
      fields.Add("LUMARKIN_HOST", platform::SafeText(violation.where, 96));
    }
    // The number is pre-incremented, so the first violation of a session is "SESSION-1". Numbers
    // follow the order in which entries are sent, and a refused send still uses up its number.
    fields.Add("LUMARKIN_SERIAL", session + "-" + std::to_string(++serials));
    return fields;
  }

  Fields NewsFields(EngineNews news, const std::string& line) {
    Fields fields;
    fields.Add("MESSAGE", platform::SafeText(line, 1024));
    Common(fields, NewsId(news), NewsPriority(news));
    fields.Add("LUMARKIN_NEWS", NewsName(news));
    return fields;
  }

  // The entry that tells what was lost since it was last told, when
  // anything was.
  void TellLosses() {
    std::uint64_t dropped = 0;
    std::uint64_t unsent = 0;
    {
      std::lock_guard lock(mutex);
      // Only what was lost since the last told entry is reported. For example, 7 dropped with 3
      // already told gives 4.
      dropped = totals.dropped - droppedTold;
      unsent = totals.unsent - unsentTold;
    }
    if (dropped + unsent == 0) return;
    Fields fields = NewsFields(
        EngineNews::kOverload,
        std::to_string(dropped + unsent) +
            " entries of violations and news not written to the journal: " +
            std::to_string(dropped) + " came faster than the journal took them, " +
            std::to_string(unsent) + " the journal refused (FILT.LOG has them)");
    fields.Add("LUMARKIN_DROPPED", std::to_string(dropped));
    fields.Add("LUMARKIN_UNSENT", std::to_string(unsent));
    // When the journal refuses this entry too, the told counts stay as they are. The same losses
    // are then told again later, together with any new ones.
    if (fields.Send(send) < 0) return;
    std::lock_guard lock(mutex);
    droppedTold += dropped;
    unsentTold += unsent;
  }

  void Run() {
    // Signals stay with the engine's thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::deque<Item> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        // Reaching the top of the loop means the last batch is sent. Waking WaitWritten's waiters
        // here, when nothing new is queued, lets them return.
        writing = false;
        if (queue.empty()) written.notify_all();
        wake.wait(lock, [this] { return stop || !queue.empty(); });
        // The thread ends only when stopped and the queue is empty. Entries queued before Stop are
        // therefore still sent.
        if (queue.empty()) return;  // stopped, and all written
        // All that waits, taken at once: the intake waits for the lock no
        // longer than a swap.
        batch.clear();
        batch.swap(queue);
        writing = true;
      }
      // This local name hides the `written` condition variable within the loop body.
      std::uint64_t written = 0;
      std::uint64_t refused = 0;
      for (const Item& item : batch) {
        Fields fields = item.isViolation ? ViolationFields(item.violation)
                                         : NewsFields(item.news, item.line);
        (fields.Send(send) < 0 ? refused : written) += 1;
      }
      {
        std::lock_guard lock(mutex);
        totals.written += written;
        totals.unsent += refused;
      }
      // Losses are told only after a batch in which the journal took at least one entry, so the
      // report is not sent into a journal that refuses everything.
      if (written > 0) TellLosses();
    }
  }

  // Once stopped, an item is discarded without being counted. An item beyond `queueLimit` is
  // counted as dropped.
  void Queue(Item&& item) {
    bool wasEmpty = false;
    {
      std::lock_guard lock(mutex);
      if (stop) return;
      if (queue.size() >= queueLimit) {
        ++totals.dropped;
        return;
      }
      wasEmpty = queue.empty();
      queue.push_back(std::move(item));
    }
    // The thread takes all that waits once woken: only the first of a burst
    // wakes it (a system call the intake need not make for each).
    if (wasEmpty) wake.notify_one();
  }
};

JournalWriter::JournalWriter() = default;

JournalWriter::~JournalWriter() { Stop(); }

bool JournalWriter::Start(const std::string& profile, std::size_t queueLimit, Send send) {
  // When the writer is already on, the new profile, limit and `send` are ignored.
  if (IsOn()) return true;
  if (send == nullptr && !JournalSocketThere()) return false;
  auto state = std::make_shared<State>();
  state->profile = profile;
  state->session = SessionId();
  // A limit of 0 becomes 1, so the queue can always hold at least one entry.
  state->queueLimit = std::max<std::size_t>(1, queueLimit);
  if (send != nullptr) state->send = send;
  try {
    thread_ = std::thread([state] { state->Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  // `state_` is set only once the thread exists. After a failed Start, Add and Tell therefore stay
  // no-ops.
  state_ = std::move(state);
  return true;
}

void JournalWriter::Add(const Violation& violation) {
  if (state_ == nullptr) return;
  Item item;
  item.violation = violation;
  state_->Queue(std::move(item));
}

// Takes the lock once for the whole step, and each violation beyond the limit is counted as
// dropped. The violations are moved out of the vector, so the caller's elements are left
// moved-from.
void JournalWriter::Add(std::vector<Violation>&& violations) {
  if (state_ == nullptr || violations.empty()) return;
  bool wasEmpty = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop) return;
    wasEmpty = state_->queue.empty();
    for (Violation& violation : violations) {
      if (state_->queue.size() >= state_->queueLimit) {
        ++state_->totals.dropped;
        continue;
      }
      Item& item = state_->queue.emplace_back();
      item.violation = std::move(violation);
    }
  }
  if (wasEmpty) state_->wake.notify_one();
}

void JournalWriter::Tell(EngineNews news, const std::string& line) {
  if (state_ == nullptr) return;
  Item item;
  item.isViolation = false;
  item.news = news;
  item.line = line;
  state_->Queue(std::move(item));
}

// Returns true at once when the writer is off. The predicate is checked under the mutex and needs
// both an empty queue and no batch in hand.
bool JournalWriter::WaitWritten(std::chrono::milliseconds limit) {
  if (state_ == nullptr) return true;
  std::unique_lock lock(state_->mutex);
  return state_->written.wait_for(lock, limit, [this] {
    return state_->queue.empty() && !state_->writing;
  });
}

// Does nothing when the writer was never started or is already joined. `state_` remains with
// `stop` set, so later Add and Tell calls are discarded by Queue.
void JournalWriter::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_one();
  thread_.join();
}

// A copy of the counts taken under the lock. It is all zeros when the writer is off.
JournalWriter::Totals JournalWriter::Counts() const {
  if (state_ == nullptr) return {};
  std::lock_guard lock(state_->mutex);
  return state_->totals;
}

}  // namespace lumarkin::filter
