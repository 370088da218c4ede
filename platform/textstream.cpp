// Buffered file streams: the old run time's text and binary file streams.
//
// Text mode writes every LF as CR LF and, on reading, drops every CR wherever
// it stands and takes a 0x1A byte as the end of the file; binary mode moves
// bytes unchanged.
//
// Where it differs from the old platform, and why: docs/platform.md.
#include "platform/textstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/textio.h"

namespace {

// Gives a file descriptor a buffered stream in which one 64 KiB buffer serves as either the
// reading window (readNext..readEnd) or the queue of bytes waiting to be written (pending), with
// `writing` telling which. FillReadBuffer flushes queued bytes before it reads, and PrepareWrite
// drops the unread window before a write, so the two uses never mix. Text mode drops CR and stops
// at 0x1A on the way in (StreamGetc, StreamGets, StreamRead) and puts CR before each LF on the way
// out (StreamWrite). StreamOpen or StreamFromDescriptor makes a stream, and StreamClose flushes,
// closes and frees it.
constexpr size_t kBufferSize = 64 * 1024;
constexpr unsigned char kEndOfFile = 0x1A;

struct Mode {
  int flags = 0;
  bool read = false;
  bool write = false;
  bool append = false;
  bool text = true;
};

// Only the first character picks r, w or a; '+' and 'b' count wherever they stand, so "rb+" gives
// O_RDWR, read and write, binary. An empty string reaches the default case and fails with EINVAL.
bool ParseMode(const char* text, Mode* mode) {
  if (text == nullptr) return false;
  bool plus = std::strchr(text, '+') != nullptr;
  switch (text[0]) {
    case 'r':
      mode->flags = plus ? O_RDWR : O_RDONLY;
      mode->read = true;
      mode->write = plus;
      break;
    case 'w':
      mode->flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      mode->read = plus;
      mode->write = true;
      break;
    case 'a':
      mode->flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      mode->read = plus;
      mode->write = true;
      mode->append = true;
      break;
    default:
      errno = EINVAL;
      return false;
  }
  mode->text = std::strchr(text, 'b') == nullptr;
  return true;
}

bool FlushPending(TextStream* stream) {
  // With nothing queued this succeeds without a system call.
  if (stream->pending == 0) return true;
  bool ok = lumarkin::platform::WriteAll(stream->descriptor, stream->buffer, stream->pending);
  // pending is cleared even when the write fails, so a failed flush drops those bytes and only
  // leaves `failed` set.
  stream->pending = 0;
  if (!ok) stream->failed = true;
  return ok;
}

// Gives up the unread part of the reading window before a write, so that the
// file position is where the reader stood.
void PrepareWrite(TextStream* stream) {
  // Moves the file offset back by the unread count: after reading 100 bytes and taking 30, it
  // seeks -70. Appending streams skip this, since O_APPEND writes at the end whatever the offset.
  if (stream->readNext != stream->readEnd && !stream->appending) {
    lseek(stream->descriptor, -static_cast<off_t>(stream->readEnd - stream->readNext), SEEK_CUR);
  }
  stream->readNext = stream->readEnd = nullptr;
  stream->writing = true;
}

// Refills the reading window; false at the end of the file or on an error.
bool FillReadBuffer(TextStream* stream) {
  // atEnd sticks, so once the end is seen no further read() is tried.
  if (stream->atEnd || !stream->canRead) return false;
  if (stream->writing) {
    if (!FlushPending(stream)) return false;
    stream->writing = false;
  }
  for (;;) {
    ssize_t got = read(stream->descriptor, stream->buffer, stream->capacity);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) stream->failed = true;
      // A return of 0 marks the end; an error sets `failed` but leaves atEnd false.
      stream->atEnd = got == 0;
      stream->readNext = stream->readEnd = nullptr;
      return false;
    }
    stream->readNext = stream->buffer;
    stream->readEnd = stream->buffer + got;
    return true;
  }
}

TextStream* MakeStream(int descriptor, const Mode& mode) {
  auto* stream = new (std::nothrow) TextStream;
  unsigned char* buffer = static_cast<unsigned char*>(std::malloc(kBufferSize));
  // On any failure the descriptor is closed too, which keeps the rule that the stream owns it from
  // the moment it is handed over.
  if (stream == nullptr || buffer == nullptr) {
    delete stream;
    std::free(buffer);
    close(descriptor);
    errno = ENOMEM;
    return nullptr;
  }
  stream->descriptor = descriptor;
  stream->text = mode.text;
  stream->canRead = mode.read;
  stream->canWrite = mode.write;
  stream->appending = mode.append;
  stream->buffer = buffer;
  stream->capacity = kBufferSize;
  return stream;
}

}  // namespace

TextStream* StreamOpen(const char* path, const char* modeText) {
  Mode mode;
  if (path == nullptr || !ParseMode(modeText, &mode)) {
    // This also replaces whatever errno ParseMode set.
    errno = EINVAL;
    return nullptr;
  }
  int descriptor;
  do {
    // The 0666 permission bits apply only when O_CREAT creates the file, and the umask narrows
    // them.
    descriptor = open(path, mode.flags | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return nullptr;
  return MakeStream(descriptor, mode);
}

TextStream* StreamFromDescriptor(int descriptor, const char* modeText) {
  Mode mode;
  // The descriptor is closed even when the mode is bad, because the stream owns it whatever the
  // outcome.
  if (!ParseMode(modeText, &mode)) {
    if (descriptor >= 0) close(descriptor);
    return nullptr;
  }
  if (descriptor < 0) {
    errno = EBADF;
    return nullptr;
  }
  return MakeStream(descriptor, mode);
}

int StreamClose(TextStream* stream) {
  if (stream == nullptr) return EOF;
  bool ok = FlushPending(stream);
  // An EINTR from close() still counts as success, and the descriptor is not closed again.
  if (close(stream->descriptor) != 0 && errno != EINTR) ok = false;
  std::free(stream->buffer);
  delete stream;
  return ok ? 0 : EOF;
}

// A CR is consumed and the loop goes on, refilling if needed, so "a\r\nb" yields 'a', '\n', 'b'. A
// 0x1A is not consumed.
int StreamGetcSlow(TextStream* stream) {
  for (;;) {
    if (stream->readNext == stream->readEnd && !FillReadBuffer(stream)) return EOF;
    unsigned char c = *stream->readNext;
    if (stream->text) {
      if (c == '\r') {
        ++stream->readNext;
        continue;
      }
      if (c == kEndOfFile) {
        stream->atEnd = true;  // the 0x1A stays unread: every later read ends here too
        return EOF;
      }
    }
    ++stream->readNext;
    return c;
  }
}

size_t StreamRead(void* buffer, size_t size, size_t count, TextStream* stream) {
  if (stream == nullptr || buffer == nullptr || size == 0 || count == 0) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  size_t wanted = size * count;
  size_t done = 0;
  if (stream->text) {
    // Text mode goes byte by byte through StreamGetc so that CR and 0x1A are handled in one place.
    while (done < wanted) {
      int c = StreamGetc(stream);
      if (c == EOF) break;
      out[done++] = static_cast<unsigned char>(c);
    }
    // Only whole items count: 10 bytes read with size 4 returns 2, although all 10 bytes are in
    // the buffer.
    return done / size;
  }
  while (done < wanted) {
    if (stream->readNext == stream->readEnd) {
      if (stream->atEnd || !stream->canRead) break;
      // A request of at least a full buffer, with nothing queued for writing, reads straight into
      // the caller's memory and skips the copy. Any other case refills through FillReadBuffer,
      // which flushes first.
      if (wanted - done >= stream->capacity && !stream->writing) {
        ssize_t got = read(stream->descriptor, out + done, wanted - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          if (got < 0) stream->failed = true;
          stream->atEnd = got == 0;
          break;
        }
        done += static_cast<size_t>(got);
        continue;
      }
      if (!FillReadBuffer(stream)) break;
    }
    size_t take = std::min(wanted - done, static_cast<size_t>(stream->readEnd - stream->readNext));
    std::memcpy(out + done, stream->readNext, take);
    stream->readNext += take;
    done += take;
  }
  return done / size;
}

size_t StreamWrite(const void* buffer, size_t size, size_t count, TextStream* stream) {
  if (stream == nullptr || buffer == nullptr || size == 0 || count == 0) return 0;
  if (!stream->canWrite) {
    stream->failed = true;
    errno = EBADF;
    return 0;
  }
  PrepareWrite(stream);
  const auto* data = static_cast<const unsigned char*>(buffer);
  size_t length = size * count;
  size_t translated = length;
  // Each LF adds one CR, so "a\nb\n" (4 bytes) becomes 6.
  if (stream->text) translated += static_cast<size_t>(std::count(data, data + length, '\n'));

  auto copyTranslated = [&](unsigned char* to) {
    if (!stream->text) {
      std::memcpy(to, data, length);
      return;
    }
    for (size_t i = 0; i < length; ++i) {
      if (data[i] == '\n') *to++ = '\r';
      *to++ = data[i];
    }
  };

  // Data that does not fit the free space first flushes the queue. For example, with 65000 bytes
  // pending, a 1000-byte write flushes and is then buffered.
  if (translated > stream->capacity - stream->pending) {
    if (!FlushPending(stream)) return 0;
  }
  // Only data larger than the whole empty buffer goes past it, in the single write the header
  // describes.
  if (translated <= stream->capacity - stream->pending) {
    copyTranslated(stream->buffer + stream->pending);
    stream->pending += translated;
    return count;
  }
  bool ok;
  if (stream->text) {
    // Text data that is too large is translated into a temporary vector, so it still goes out in
    // one WriteAll.
    std::vector<unsigned char> out(translated);
    copyTranslated(out.data());
    ok = lumarkin::platform::WriteAll(stream->descriptor, out.data(), out.size());
  } else {
    ok = lumarkin::platform::WriteAll(stream->descriptor, data, length);
  }
  if (!ok) {
    stream->failed = true;
    return 0;
  }
  return count;
}

char* StreamGets(char* buffer, int size, TextStream* stream) {
  if (buffer == nullptr || stream == nullptr || size <= 0) return nullptr;
  // One byte is kept for the terminator; size 1 gives limit 0 and so returns nullptr.
  size_t limit = static_cast<size_t>(size - 1);
  size_t stored = 0;
  while (stored < limit) {
    if (stream->readNext == stream->readEnd && !FillReadBuffer(stream)) break;
    const unsigned char* next = stream->readNext;
    // The scan is bounded by both the room left in `buffer` and the bytes left in the window.
    const unsigned char* end =
        next + std::min(limit - stored, static_cast<size_t>(stream->readEnd - next));
    bool lineEnded = false;
    bool fileEnded = false;
    if (!stream->text) {
      const void* lf = std::memchr(next, '\n', static_cast<size_t>(end - next));
      // In binary mode the LF is copied and ends the line; with no LF, the whole bounded span is
      // taken.
      const unsigned char* stop = lf ? static_cast<const unsigned char*>(lf) + 1 : end;
      std::memcpy(buffer + stored, next, static_cast<size_t>(stop - next));
      stored += static_cast<size_t>(stop - next);
      next = stop;
      lineEnded = lf != nullptr;
    } else {
      // `end` bounds the bytes looked at; dropped CRs make room for more, so
      // the outer loop comes back for them.
      while (next != end) {
        unsigned char c = *next;
        if (c == '\r') {
          ++next;
          continue;
        }
        if (c == kEndOfFile) {
          fileEnded = true;
          break;
        }
        ++next;
        buffer[stored++] = static_cast<char>(c);
        if (c == '\n') {
          lineEnded = true;
          break;
        }
      }
    }
    stream->readNext = next;
    if (fileEnded) {
      stream->atEnd = true;
      break;
    }
    if (lineEnded) break;
  }
  // An empty result, at the end of the file or on an error, gives nullptr, and `buffer` is left
  // unterminated.
  if (stored == 0) return nullptr;
  buffer[stored] = '\0';
  return buffer;
}

int StreamPuts(const char* text, TextStream* stream) {
  if (text == nullptr) return EOF;
  size_t length = std::strlen(text);
  // StreamWrite returns 0 for a count of 0, so an empty string is judged only by whether the
  // stream can write.
  if (length == 0) return stream != nullptr && stream->canWrite ? 0 : EOF;
  return StreamWrite(text, 1, length, stream) == length ? 0 : EOF;
}

int StreamPrintf(TextStream* stream, const char* format, ...) {
  char small[512];
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf reports the full length needed even when it truncates, so one call both formats
  // short output and sizes long output.
  int length = std::vsnprintf(small, sizeof small, format, arguments);
  va_end(arguments);
  if (length < 0) return -1;
  if (static_cast<size_t>(length) < sizeof small) {
    // A length of 0 writes nothing and is still success, since StreamWrite returns 0 for it.
    return StreamWrite(small, 1, static_cast<size_t>(length), stream) ==
                       static_cast<size_t>(length) ||
                   length == 0
               ? length
               : -1;
  }
  // Output of 600 characters gets a 601-byte string. The arguments are walked again with a fresh
  // va_start, because the first pass used up the va_list.
  std::string large(static_cast<size_t>(length) + 1, '\0');
  va_start(arguments, format);
  std::vsnprintf(large.data(), large.size(), format, arguments);
  va_end(arguments);
  return StreamWrite(large.data(), 1, static_cast<size_t>(length), stream) ==
                 static_cast<size_t>(length)
             ? length
             : -1;
}

int StreamFlush(TextStream* stream) {
  if (stream == nullptr) return EOF;
  return FlushPending(stream) ? 0 : EOF;
}

int StreamSync(TextStream* stream) {
  if (StreamFlush(stream) != 0) return EOF;
  // fsync runs only after a successful flush, so queued bytes reach the descriptor first.
  return fsync(stream->descriptor) == 0 ? 0 : EOF;
}

// Both flags only ever get set in this file and are never cleared, so each reports any end or
// failure since the stream was opened.
int StreamEof(TextStream* stream) { return stream != nullptr && stream->atEnd ? 1 : 0; }
int StreamError(TextStream* stream) { return stream != nullptr && stream->failed ? 1 : 0; }
int StreamFileno(TextStream* stream) { return stream != nullptr ? stream->descriptor : -1; }
