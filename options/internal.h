// The options library's internal pieces, shared by its sources and by its
// internal tests, the fuzz target and the benchmarks. Nothing here is
// exported from varnosk.dll.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "options/varnosk.h"
#include "platform/textstream.h"

namespace lumarkin::options {

// ---- Scrambled block I/O --------------------------------------------------
// The sum of the plain bytes of the last block moved by this thread. Each
// process (and each thread of it) has its own: the old platform's one value
// for every program relied on programs never running at the same time.
uint32_t BlockSum();

// Moves `count` elements of `elementSize` bytes between `block` and a binary
// stream, every byte XORed with the low byte of `key`. Return the number of
// whole elements moved. The writer leaves `block` as it was (it scrambles a
// copy). A block of more than 65535 bytes moves nothing.
uint16_t WriteScrambledBlock(const void* block, uint16_t elementSize, uint16_t count,
                             TextStream* stream, uint16_t key);
uint16_t ReadScrambledBlock(void* block, uint16_t elementSize, uint16_t count, TextStream* stream,
                            uint16_t key);

// 1 when the whole block moved, else 0.
int16_t WriteScrambled2(const void* block, TextStream* stream, uint16_t key);
int16_t ReadScrambled2(void* block, TextStream* stream, uint16_t key);
int16_t WriteScrambled4(const void* block, TextStream* stream, uint16_t key);
int16_t ReadScrambled4(void* block, TextStream* stream, uint16_t key);
int16_t WriteScrambled8(const void* block, TextStream* stream, uint16_t key);
int16_t ReadScrambled8(void* block, TextStream* stream, uint16_t key);
int16_t WriteScrambledScanList(const void* block, TextStream* stream, uint16_t key);
int16_t ReadScrambledScanList(void* block, TextStream* stream, uint16_t key);
int16_t WriteScrambledBytes(const void* block, uint16_t n, TextStream* stream, uint16_t key);
int16_t ReadScrambledBytes(void* block, uint16_t n, TextStream* stream, uint16_t key);

// ---- Records and lists ----------------------------------------------------
// The list a far pointer of the record stands for: a block of exactly one
// list, named at offset 0. Anything else (another offset, a smaller or larger
// block, an unknown selector) is a null list.
ScanList* ResolveList(uint32_t farPointer);
// Adds an element of `level` and `text` (at most 127 bytes are kept) to
// `list`; the result of VARNOSK_AddScanElement.
int16_t AddScanText(OptionsRecord* record, ScanList* list, const char* text, uint16_t level);
// Writes the default options into the record, appending the default entries
// behind what each list holds.
void FillDefaults(OptionsRecord* record);

// ---- Stored options -------------------------------------------------------
// The file in the Windows directory, and its layout: a scrambled 8-byte
// signature and 16-bit format version, the settings, the sum of the version
// and settings blocks, then each list followed by its own sum. Every block
// goes through the scrambled block writer with kStoreKey.
inline constexpr char kStoredOptionsName[] = "VARNOSK.DAT";
inline constexpr uint16_t kStoreKey = 0xA5;
inline constexpr uint16_t kStoreVersion = 1;
inline constexpr size_t kStoreSignatureSize = 8;
inline constexpr size_t kStoreSettingsEnd = 8 + 2 + 6 * 2 + 3 * 128 + 4 + 64 + 3 * 8;
inline constexpr size_t kStoreListStart = kStoreSettingsEnd + 4;
inline constexpr size_t kStoreSize = kStoreListStart + 3 * (sizeof(ScanList) + 4);

enum class StoreResult { kLoaded, kMissing, kDamaged, kNewer };

std::string StoredOptionsPath();
// Writes the stored form of the record to a binary stream. True when every
// block was handed to the stream (the caller still flushes and checks).
bool WriteStoredOptions(TextStream* stream, const OptionsRecord* record);
// Reads a stored form from a binary stream into the record (settings and
// the three lists), but only when the whole of it is sound: otherwise the
// record is left exactly as it was.
StoreResult ReadStoredOptions(TextStream* stream, OptionsRecord* record);
// Reads the stored options file over the record; a damaged or newer file is
// renamed aside (only while its path still names the file that was read),
// and `setAside` (when given) receives the name it got, else "".
StoreResult LoadStoredOptions(OptionsRecord* record, std::string* setAside = nullptr);
// Renames a damaged stored file at `path` aside to "<path>.damaged-<time>-
// <process>", unless `path` no longer names the file `wasRead` describes.
// Returns the new name, or "" when nothing was renamed.
std::string SetAsideDamaged(const std::string& path, const struct stat& wasRead);
// Replaces the stored options file atomically with the record's options.
// False, with errno telling why, when the options could not be stored (the
// old file then stays): also for a list whose Count lies outside 0..63
// (EINVAL). Removes the new files of earlier saves that were killed.
bool SaveStoredOptions(const OptionsRecord* record);
// Recomputes the sums in a stored form of kStoreSize bytes or more, so that
// a fuzzer's mutations get past them.
void RepairStoredSums(unsigned char* bytes, size_t size);

// ---- Password -------------------------------------------------------------
// The verifier text of `password` (a fresh salt each time); empty when
// hashing failed.
std::string MakeVerifier(const char* password, size_t length);
// True when `verifier` is well formed and made from `password`.
bool MatchVerifier(const char* verifier, const char* password, size_t length);
// The number of leading bytes of `text` kept in a field of `limit` bytes
// (terminator excluded), never splitting a well-formed UTF-8 character; bytes
// that belong to no well-formed character are cut where they stand.
size_t Utf8Prefix(const char* text, size_t limit);

// ---- Log ------------------------------------------------------------------
// The clock the log reads (seconds since 1970). Tests set their own; null
// puts the system clock back.
using Clock = int64_t (*)();
void SetLogClock(Clock clock);
// The size past which FILT.LOG is rotated (0 puts the library's own back).
void SetLogRotationSize(int64_t bytes);
// Forgets this process's last append, as if the library were loaded afresh,
// and ends the reading in progress.
void ResetLogState();
// The 24-character time line of a calendar time in local time.
std::string FormatTimeLine(int64_t when);

}  // namespace lumarkin::options
