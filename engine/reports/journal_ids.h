// The journal's MESSAGE_IDs of the engine's entries: one for each kind of
// violation and one for each kind of the engine's news, made once (128
// random bits, as `systemd-id128 new` makes them) and never changed, so that
// `journalctl MESSAGE_ID=...` and the room's report (lumarkin-report) find
// them on any machine and in any version. Header-only: the engine writes
// them, the report reads them.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumarkin::filter::journal {

// Violations, by the kind of list entry that was hit (ViolationKind's
// values, 1 to 5).
inline constexpr std::string_view kPhraseViolation = "a82fa4f8eb4d410994a2f7c5be51dd96";
inline constexpr std::string_view kHostViolation = "b83a48d917b2462bac0856d7c05150f6";
inline constexpr std::string_view kNewsGroupViolation = "991500fc1bc24ee8b2dfd212dd8c77a5";
inline constexpr std::string_view kHostListViolation = "11aa868d248e47059ead5344d5296987";
inline constexpr std::string_view kNoInternetViolation = "8032362fb85947489fb20c3130f9d679";

inline constexpr std::string_view kViolationIds[] = {kPhraseViolation, kHostViolation,
                                                     kNewsGroupViolation, kHostListViolation,
                                                     kNoInternetViolation};

// The id of a violation of kind `kind` (ViolationKind's value); empty for a
// value that names no kind.
constexpr std::string_view ViolationId(std::uint8_t kind) {
  return kind >= 1 && kind <= 5 ? kViolationIds[kind - 1] : std::string_view();
}

// The engine's news, the lines of FILT.LOG that are no violation.
inline constexpr std::string_view kEngineStarted = "3b5dd88a12e441d799ef205223408560";
inline constexpr std::string_view kEngineStopped = "81bc4e806ad542ef89c8c2fa1faef945";
// Something the engine needs does not work: nothing (or part of it) filtered.
inline constexpr std::string_view kEngineFailed = "146974a875c54a6ea93f3b58e54c27db";
// What failed works again.
inline constexpr std::string_view kEngineRecovered = "137fb594bd8f4cacb3f547f495e3c305";
// The supervisor's mail: held, not sent, dropped, its spool damaged.
inline constexpr std::string_view kMailProblem = "4f18bb9057b8441fb9006a114370fd75";
// The subscribed host lists: not read, not downloaded, not compiled.
inline constexpr std::string_view kListProblem = "4f065ed645d44c8da4b8867228d4d77c";
// The TLS gateway: no authority, not started, restarted.
inline constexpr std::string_view kGatewayProblem = "600f91b4af344e7db2acdb6abe825d91";
// More came than the engine takes: the resolver's queries refused for
// overload, violation reports not logged (beyond a program's rate, the
// queue, ...), entries not written to the journal.
inline constexpr std::string_view kOverload = "61780f82130b46a897e9e28d7d197955";
// A program whose traffic the filter cannot read, or that the TLS gateway
// did not answer.
inline constexpr std::string_view kUnfilteredProgram = "e9139968e26744a68bc80b62031836f7";
// The options or schedules in force have a problem (an entry or a schedule
// that cannot be used).
inline constexpr std::string_view kOptionsProblem = "88f548b833bb49f1ae8794c1ca508938";
// The machine's policy folder (policy/policy.h) put in force, or gone.
inline constexpr std::string_view kPolicyTaken = "8c9b1c96dfb14db48eb88a6c28d71ad1";
// The policy folder refused (the previous policy stays in force), or not
// written into the service's Windows directory.
inline constexpr std::string_view kPolicyProblem = "29cc9aa569584e139cf456c1ed6807de";

}  // namespace lumarkin::filter::journal
