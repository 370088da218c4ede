/*
 * Reads a subscribed list's content from disk into a NameSink, counting lines, taken lines and
 * refusals in a ReadCounts. ReadListContent handles three shapes: a text file, a folder of
 * "<category>/domains" files, or a tar archive, optionally gzip-compressed, from which only the
 * named categories' domains files are read. Bytes arrive in 1 MiB chunks from ReadFileChunks,
 * which checks the cancel flag before each read. LineFeeder cuts the chunks into lines for
 * ReadListLine, and TarReader parses tar headers across chunk boundaries, giving each chosen
 * member a LineFeeder of its own. Failures leave a sentence in counts.problem.
 */
#include "engine/lists/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

namespace lumarkin::filter::lists {
namespace {

// 1 MiB, the size of both the read buffer and the inflate output buffer.
constexpr std::size_t kChunk = 1 << 20;
// The most a category archive may unpack to: a guard against an archive
// made to unpack without end.
constexpr std::uint64_t kArchiveUnpackedLimit = 4ULL << 30;

// A null flag means the read cannot be cancelled.
bool Cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Cuts bytes into lines (LF; a CR before it is ReadListLine's to drop) and
// reads each, counting. A line beyond kMaxLine is kept only that far: it is
// refused all the same.
class LineFeeder {
 public:
  LineFeeder(NameSink& sink, ReadCounts& counts, std::string where)
      : sink_(sink), counts_(counts), where_(std::move(where)) {}

  void Feed(const char* data, std::size_t size) {
    while (size > 0) {
      const char* end = static_cast<const char*>(std::memchr(data, '\n', size));
      std::size_t piece = end != nullptr ? static_cast<std::size_t>(end - data) : size;
      // A line lying wholly in this chunk is read in place, without copying. Otherwise the piece
      // is gathered in partial_, capped at kMaxLine + 1 bytes, so an endless line uses bounded
      // memory yet still exceeds kMaxLine and is refused: a 5000-byte line split across chunks
      // keeps 2049 bytes.
      if (partial_.empty() && end != nullptr) {
        Line(std::string_view(data, piece));
      } else {
        std::size_t room = kMaxLine + 1 - std::min(partial_.size(), kMaxLine + 1);
        partial_.append(data, std::min(piece, room));
        if (end != nullptr) {
          Line(partial_);
          partial_.clear();
        }
      }
      // Without a newline, the piece waits in partial_ for the next Feed or for Finish.
      if (end == nullptr) return;
      data += piece + 1;
      size -= piece + 1;
    }
  }
  void Finish() {
    // A last line with no newline is read here. Finish must follow all Feed calls.
    if (!partial_.empty()) Line(partial_);
    partial_.clear();
  }

 private:
  void Line(std::string_view line) {
    // number_ counts this feeder's lines only, so numbering restarts in each file or archive
    // member, while counts_.lines accumulates across feeders sharing the counts. A UTF-8 byte
    // order mark is dropped from the first line only.
    ++number_;
    ++counts_.lines;
    if (number_ == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    LineResult result = ReadListLine(line, sink_);
    if (result.kind == LineKind::kTaken) {
      ++counts_.taken;
    } else if (result.kind == LineKind::kRefused) {
      if (counts_.refused++ == 0) {
        std::string shown(line.substr(0, 80));
        if (!shown.empty() && shown.back() == '\r') shown.pop_back();
        counts_.firstRefused =
            where_ + "line " + std::to_string(number_) + ": " + shown + " (" + result.reason + ")";
      }
    }
  }

  NameSink& sink_;
  ReadCounts& counts_;
  std::string where_;
  std::string partial_;
  std::uint64_t number_ = 0;
};

std::string ErrorText(int error) { return std::strerror(error); }

// Calls `consume` with the file's bytes, a chunk at a time.
bool ReadFileChunks(const std::string& path,
                    const std::function<bool(const char*, std::size_t)>& consume,
                    std::string& problem, const std::atomic<bool>* cancel) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problem = "cannot read " + path + ": " + ErrorText(errno);
    return false;
  }
  struct stat info {};
  // Directories, pipes and devices are refused after opening; the descriptor is closed on every
  // return path.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    problem = path + " is not a file";
    return false;
  }
  std::vector<char> buffer(kChunk);
  bool ok = true;
  while (ok) {
    // Cancelling is noticed before each read, so it takes effect within one chunk. A read
    // interrupted by a signal is retried.
    if (Cancelled(cancel)) {
      problem = "cancelled";
      ok = false;
      break;
    }
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = "cannot read " + path + ": " + ErrorText(errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    ok = consume(buffer.data(), static_cast<std::size_t>(got));
    // Consume returning false stops the read. The generic message is used only when consume left
    // `problem` empty.
    if (!ok && problem.empty()) problem = "cannot read " + path;
  }
  close(fd);
  return ok;
}

bool ReadTextFile(const std::string& path, const std::string& where, NameSink& sink,
                  ReadCounts& counts, const std::atomic<bool>* cancel) {
  LineFeeder feeder(sink, counts, where);
  bool ok = ReadFileChunks(
      path,
      [&](const char* data, std::size_t size) {
        feeder.Feed(data, size);
        return true;
      },
      counts.problem, cancel);
  // Finish runs only on success, so a cancelled or failed read never feeds a partial last line.
  if (ok) feeder.Finish();
  return ok;
}

// ---- Archives: tar, possibly in gzip -------------------------------------------

std::uint64_t TarNumber(const unsigned char* field, std::size_t size) {
  // A set top bit marks base-256: the remaining bits and bytes are read big-endian. Otherwise
  // octal digits are read up to a NUL or space, so "00000001000 " gives 512. A non-octal digit
  // returns all ones, which callers treat as unreadable.
  if ((field[0] & 0x80) != 0) {  // base-256, for large sizes
    std::uint64_t value = field[0] & 0x7F;
    for (std::size_t i = 1; i < size; ++i) value = value << 8 | field[i];
    return value;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size && field[i] != 0 && field[i] != ' '; ++i) {
    if (field[i] < '0' || field[i] > '7') return ~std::uint64_t{0};
    value = value * 8 + (field[i] - '0');
  }
  return value;
}

std::string FieldText(const unsigned char* field, std::size_t size) {
  // Tar text fields need not end in a NUL; a full field is taken whole.
  std::size_t length = 0;
  while (length < size && field[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(field), length);
}

// The category a member's path is the domains file of ("x/adult/domains"
// gives "adult"), or "".
std::string CategoryOfPath(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes are dropped. "domains" must be the last component, and the category is the
  // folder just above it: "adult/domains" gives "adult", while "domains" alone gives "".
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.substr(slash + 1) != "domains") return {};
  std::string folder = path.substr(0, slash);
  std::size_t before = folder.rfind('/');
  return before == std::string::npos ? folder : folder.substr(before + 1);
}

// Walks a tar stream, handing each chosen category's domains file to a
// line feeder of its own.
class TarReader {
 public:
  TarReader(const std::set<std::string>& categories, NameSink& sink, ReadCounts& counts)
      : categories_(categories), sink_(sink), counts_(counts) {}

  bool Feed(const unsigned char* data, std::size_t size) {
    // Three states: gathering the 512-byte header (left_ and padding_ both zero), passing member
    // data (left_), and skipping padding to the next 512-byte boundary. headerFill_ lets a header
    // straddle chunks.
    while (size > 0) {
      // After the first all-zero block, every byte is ignored, including the second zero block.
      if (ended_) return true;  // what follows the end blocks is no member
      if (left_ == 0 && padding_ == 0) {
        std::size_t take = std::min(size, sizeof header_ - headerFill_);
        std::memcpy(header_ + headerFill_, data, take);
        headerFill_ += take;
        data += take;
        size -= take;
        if (headerFill_ == sizeof header_) {
          headerFill_ = 0;
          if (!StartMember()) return false;
        }
        continue;
      }
      if (left_ > 0) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
        MemberData(data, take);
        data += take;
        size -= take;
        left_ -= take;
        if (left_ == 0) EndMember();
        continue;
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, padding_));
      data += take;
      size -= take;
      padding_ -= take;
    }
    return true;
  }

  // Also true when the stream stopped exactly between members, so an archive without end blocks
  // still counts as complete.
  bool Complete() const { return ended_ || (left_ == 0 && padding_ == 0 && headerFill_ == 0); }
  const std::set<std::string>& Found() const { return found_; }

 private:
  enum class Member { kSkipped, kDomains, kLongName, kPax };

  bool StartMember() {
    bool zero = true;
    // An all-zero header marks the end of the archive.
    for (unsigned char byte : header_) zero = zero && byte == 0;
    if (zero) {
      ended_ = true;
      return true;
    }
    unsigned sum = 0;
    // The checksum is the sum of all 512 header bytes with the 8 checksum bytes counted as spaces,
    // compared against the octal field at offset 148.
    for (std::size_t i = 0; i < sizeof header_; ++i) {
      sum += i >= 148 && i < 156 ? ' ' : header_[i];
    }
    if (TarNumber(header_ + 148, 8) != sum) {
      counts_.problem = "the archive is damaged (a member's header fails its check)";
      return false;
    }
    std::uint64_t size = TarNumber(header_ + 124, 12);
    if (size == ~std::uint64_t{0}) {
      counts_.problem = "the archive is damaged (a member's size is unreadable)";
      return false;
    }
    // The 100-byte name is joined with the ustar prefix at offset 345. A long name left by a
    // preceding 'L' or pax member replaces it and is used once.
    std::string path = FieldText(header_, 100);
    if (std::memcmp(header_ + 257, "ustar", 5) == 0) {
      std::string prefix = FieldText(header_ + 345, 155);
      if (!prefix.empty()) path = prefix + "/" + path;
    }
    if (!longName_.empty()) {
      path = longName_;
      longName_.clear();
    }
    char type = static_cast<char>(header_[156]);
    kind_ = Member::kSkipped;
    text_.clear();
    // A GNU long name ('L', up to 4096 bytes) or a pax header ('x', up to 64 KiB) is collected
    // into text_; larger ones are skipped. A regular file whose category was asked for gets a
    // fresh LineFeeder. Every other member is skipped, but its data is still passed over through
    // left_.
    if (type == 'L' && size <= 4096) {
      kind_ = Member::kLongName;
    } else if (type == 'x' && size <= 65536) {
      kind_ = Member::kPax;
    } else if (type == '0' || type == '\0') {
      std::string category = CategoryOfPath(path);
      if (!category.empty() && categories_.count(category) != 0) {
        kind_ = Member::kDomains;
        found_.insert(category);
        feeder_ = std::make_unique<LineFeeder>(sink_, counts_, category + "/domains ");
      }
    }
    left_ = size;
    // A size of 1000 gives 24 bytes of padding; a size of 1024 gives none.
    padding_ = (512 - size % 512) % 512;
    // A zero-size member ends at once, so its feeder is finished before the next header.
    if (left_ == 0) EndMember();
    return true;
  }

  void MemberData(const unsigned char* data, std::size_t size) {
    if (kind_ == Member::kDomains) {
      feeder_->Feed(reinterpret_cast<const char*>(data), size);
    } else if (kind_ == Member::kLongName || kind_ == Member::kPax) {
      text_.append(reinterpret_cast<const char*>(data), size);
    }
  }

  void EndMember() {
    if (kind_ == Member::kDomains) {
      feeder_->Finish();
      feeder_.reset();
    } else if (kind_ == Member::kLongName) {
      longName_ = text_.substr(0, text_.find('\0'));
    } else if (kind_ == Member::kPax) {
      // Records "<length> <key>=<value>\n"; only the path matters here.
      std::string_view records = text_;
      while (!records.empty()) {
        std::size_t space = records.find(' ');
        if (space == std::string_view::npos) break;
        std::size_t length =
            std::strtoul(std::string(records.substr(0, space)).c_str(), nullptr, 10);
        // A record's length counts its digits, the space and the newline, so the record body is
        // length - space - 2 bytes. "18 path=a/domains\n" gives the long name "a/domains". Parsing
        // stops at a length too short for its digits or running past the text.
        if (length <= space || length > records.size()) break;
        std::string_view record = records.substr(space + 1, length - space - 2);
        if (record.starts_with("path=")) longName_ = std::string(record.substr(5));
        records.remove_prefix(length);
      }
    }
    kind_ = Member::kSkipped;
    text_.clear();
  }

  const std::set<std::string>& categories_;
  NameSink& sink_;
  ReadCounts& counts_;
  unsigned char header_[512] = {};
  std::size_t headerFill_ = 0;
  std::uint64_t left_ = 0;
  std::uint64_t padding_ = 0;
  bool ended_ = false;
  Member kind_ = Member::kSkipped;
  std::string text_;
  std::string longName_;
  std::unique_ptr<LineFeeder> feeder_;
  std::set<std::string> found_;
};

bool ReadArchive(const ListContent& content, NameSink& sink, ReadCounts& counts,
                 const std::atomic<bool>* cancel) {
  std::set<std::string> wanted(content.categories.begin(), content.categories.end());
  TarReader tar(wanted, sink, counts);
  z_stream stream{};
  bool gzip = false;
  bool started = false;
  bool ok = true;
  std::uint64_t unpacked = 0;
  std::vector<unsigned char> output(kChunk);
  std::string readProblem;
  ok = ReadFileChunks(
      content.path,
      [&](const char* data, std::size_t size) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        if (!started) {
          started = true;
          // Gzip is recognised from the first two bytes of the first chunk; anything else is fed
          // to TarReader as raw tar. 16 + MAX_WBITS makes zlib expect the gzip wrapper.
          gzip = size >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
          if (gzip && inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
            counts.problem = "cannot unpack the archive";
            return false;
          }
        }
        if (!gzip) return tar.Feed(bytes, size);
        stream.next_in = const_cast<unsigned char*>(bytes);
        stream.avail_in = static_cast<uInt>(size);
        // Input is inflated in output-sized pieces until consumed. Each piece counts against the 4
        // GiB limit before TarReader sees it.
        while (stream.avail_in > 0) {
          stream.next_out = output.data();
          stream.avail_out = static_cast<uInt>(output.size());
          int status = inflate(&stream, Z_NO_FLUSH);
          if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            counts.problem = "the archive is damaged (" +
                             std::string(stream.msg != nullptr ? stream.msg : "gzip") + ")";
            return false;
          }
          std::size_t produced = output.size() - stream.avail_out;
          unpacked += produced;
          if (unpacked > kArchiveUnpackedLimit) {
            counts.problem = "the archive unpacks to more than 4 GiB";
            return false;
          }
          if (!tar.Feed(output.data(), produced)) return false;
          // Input left after a stream end is taken as a further concatenated gzip member, so the
          // inflater is reset for it.
          if (status == Z_STREAM_END) {
            if (stream.avail_in == 0) break;
            inflateReset(&stream);  // another gzip member follows
          } else if (status == Z_BUF_ERROR && produced == 0) {
            break;
          }
        }
        return true;
      },
      readProblem, cancel);
  if (gzip) inflateEnd(&stream);
  if (!ok) {
    // Consume's own messages go to counts.problem, while ReadFileChunks writes to readProblem; the
    // specific message wins.
    if (counts.problem.empty()) counts.problem = readProblem;
    return false;
  }
  // Not started means the file was empty. An incomplete TarReader means the stream stopped inside
  // a header, member data or padding.
  if (!started || !tar.Complete()) {
    counts.problem = "the archive ends before its last member";
    return false;
  }
  std::string missing;
  // Each requested category must have appeared as a domains member. Missing ones are listed as,
  // for example, "no such category in the archive: adult, gambling".
  for (const std::string& category : content.categories) {
    if (tar.Found().count(category) == 0) missing += (missing.empty() ? "" : ", ") + category;
  }
  if (!missing.empty()) {
    counts.problem = "no such category in the archive: " + missing;
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> SplitCategories(const std::string& text) {
  std::vector<std::string> categories;
  std::string word;
  // Commas, spaces and tabs all separate words. The appended comma flushes the last word, and
  // empty words and repeats are dropped in first-seen order: "adult, gambling,,adult" gives
  // "adult" and "gambling".
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!word.empty() &&
          std::find(categories.begin(), categories.end(), word) == categories.end())
        categories.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return categories;
}

bool ReadListContent(const ListContent& content, NameSink& sink, ReadCounts& counts,
                     const std::atomic<bool>* cancel) {
  // The counts are reset, so they describe only this content.
  counts = ReadCounts{};
  switch (content.kind) {
    case ListContent::Kind::kTextFile:
      return ReadTextFile(content.path, "", sink, counts, cancel);
    case ListContent::Kind::kCategoryFolder:
      if (content.categories.empty()) {
        counts.problem = "name the categories to take from the folder";
        return false;
      }
      for (const std::string& category : content.categories) {
        // Refusing '/', "." and ".." keeps each path exactly one level under the folder.
        // Categories are read in order into shared counts, and reading stops at the first failure.
        if (category.find('/') != std::string::npos || category == "." || category == "..") {
          counts.problem = "\"" + category + "\" is not a category";
          return false;
        }
        std::string path = content.path + "/" + category + "/domains";
        if (!ReadTextFile(path, category + "/domains ", sink, counts, cancel)) return false;
      }
      return true;
    case ListContent::Kind::kCategoryArchive:
      if (content.categories.empty()) {
        counts.problem = "name the categories to take from the archive";
        return false;
      }
      return ReadArchive(content, sink, counts, cancel);
  }
  return false;
}

}  // namespace lumarkin::filter::lists
