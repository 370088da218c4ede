// The installer's copying (see install.h).
// Where it differs from the original installer, and why: docs/platform.md.
#include "installer/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/kernel.h"
#include "platform/leftovers.h"

namespace lumarkin::installer {
namespace {

// The one copy buffer, kept for the whole run and shared by every copy.
BYTE copyBuffer[kCopyBufferSize];

std::size_t WriteWithFwrite(LPCSTR, const BYTE* block, std::size_t size, std::FILE* stream) {
  return std::fwrite(block, 1, size, stream);
}

BlockWriter blockWriter = WriteWithFwrite;

// Makes a rename into `folder` durable; a failure here changes nothing that
// can still be undone, so it is not reported.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The name of a temporary copy of `leaf`: "." + leaf + "." and the six
// characters mkostemp puts in.
bool IsTemporaryCopyOf(std::string_view name, std::string_view leaf) {
  if (name.size() != leaf.size() + 8 || name[0] != '.' || name.substr(1, leaf.size()) != leaf ||
      name[leaf.size() + 1] != '.') {
    return false;
  }
  for (char c : name.substr(leaf.size() + 2)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Copies every byte of `in` to `out` in blocks of kCopyBufferSize. FALSE when
// a read or a write failed.
bool CopyBlocks(std::FILE* in, std::FILE* out, LPCSTR destination) {
  while (!std::feof(in)) {
    std::size_t got = std::fread(copyBuffer, 1, sizeof copyBuffer, in);
    if (got == 0) break;
    if (blockWriter(destination, copyBuffer, got, out) != got) return false;
  }
  return !std::ferror(in);
}

}  // namespace

BlockWriter SetBlockWriter(BlockWriter writer) {
  BlockWriter previous = blockWriter;
  blockWriter = writer != nullptr ? writer : WriteWithFwrite;
  return previous;
}

BOOL CopyFileTo(LPCSTR source, LPCSTR destination) {
  if (source == nullptr || destination == nullptr || destination[0] == '\0') return FALSE;

  std::FILE* in = std::fopen(source, "rbe");
  if (in == nullptr) return FALSE;
  struct stat sourceInfo {};
  if (fstat(fileno(in), &sourceInfo) != 0) {
    std::fclose(in);
    return FALSE;
  }

  std::string target(destination);
  std::size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : target.substr(0, slash);
  std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = (folder == "/" ? "" : folder) + "/." + leaf + ".XXXXXX";

  platform::RemoveAbandonedTemporaryFiles(
      folder, [&leaf](std::string_view name) { return IsTemporaryCopyOf(name, leaf); });
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    std::fclose(in);
    return FALSE;
  }
  platform::ClaimTemporaryFile(fd);
  std::FILE* out = fdopen(fd, "wb");
  if (out == nullptr) {
    close(fd);
    unlink(temporary.c_str());
    std::fclose(in);
    return FALSE;
  }

  bool copied = CopyBlocks(in, out, destination);
  std::fclose(in);
  copied = copied && std::fflush(out) == 0;
  copied = copied && fchmod(fd, sourceInfo.st_mode & 0755) == 0;
  copied = copied && fsync(fd) == 0;
  copied = (std::fclose(out) == 0) && copied;
  if (copied && std::rename(temporary.c_str(), destination) == 0) {
    SyncFolder(folder);
    return TRUE;
  }
  unlink(temporary.c_str());
  return FALSE;
}

BOOL InstallFile(LPCSTR name) {
  if (name == nullptr) return FALSE;
  char destination[kDestinationSize];
  UINT length = GetWindowsDirectory(destination, sizeof destination);
  if (length == 0 || length >= sizeof destination) return FALSE;
  std::size_t nameLength = std::strlen(name);
  if (length + 1 + nameLength + 1 > sizeof destination) return FALSE;
  destination[length] = '/';
  std::memcpy(destination + length + 1, name, nameLength + 1);
  return CopyFileTo(name, destination);
}

void InstallSystemFiles() {
  for (LPCSTR name : kInstallSet) InstallFile(name);
}

}  // namespace lumarkin::installer
