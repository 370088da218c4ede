// Small helpers that the layer and the engine share: writing a whole buffer
// to a descriptor, putting a file in place whole, reading the start of a
// file, taking blanks off the ends of a text, taking a text apart line by
// line.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace lumarkin::platform {

// Writes all `size` bytes, going on after a partial write or an
// interruption. False when write fails or writes nothing.
inline bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* next = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t written = write(fd, next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

inline bool WriteAll(int fd, std::string_view text) {
  return WriteAll(fd, text.data(), text.size());
}

// Puts a new content at `path` whole, so that a reader (and the disk after a
// crash) finds the old file or the new one, never a part: `write` fills a new
// file in the same folder, which is given `mode`, flushed to disk, renamed
// over `path`, and the folder flushed. The new file is made without a name
// (O_TMPFILE) and named "<path>.new-<pid>-<n>" only once complete; where the
// file system has no unnamed files or /proc is not there to name one, it is
// "<path>.new-XXXXXX" from the start. Either way it is claimed while written
// (platform/leftovers.h), and the ones that killed writers left behind are
// removed first. `mode` is the file's whole mode; a caller that keeps the mode
// of the file in place passes it. False, with errno set and nothing left
// behind, on failure (`write` returning false included; it may be called
// twice, once for each kind of new file, and must write from the start each
// time). Defined in replace_file.cpp, in the layer's library.
bool ReplaceFileWhole(const std::string& path, const std::function<bool(int fd)>& write,
                      mode_t mode);
bool ReplaceFileWhole(const std::string& path, std::string_view text, mode_t mode);

// The first `limit` bytes of the file at `path` (all of a smaller one);
// false when it cannot be opened or read.
inline bool ReadFileStart(const std::string& path, std::size_t limit, std::string& text) {
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  text.assign(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = read(file, text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(file);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(file);
  text.resize(got);
  return true;
}

// Blanks, line breaks included.
inline constexpr std::string_view kWhiteSpace = " \t\r\n";

// `text` without the bytes of `blanks` at either end.
inline std::string_view Trim(std::string_view text, std::string_view blanks = kWhiteSpace) {
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The first line of `text` (without its '\n'), taken off `text`.
inline std::string_view TakeLine(std::string_view& text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

}  // namespace lumarkin::platform
