// Buffered file streams with the old run time's text mode (textstream.cpp).
// Text mode ('t'): every LF written reaches the file as CR LF; on reading
// every CR is dropped and a 0x1A byte ends the file. Binary mode ('b') moves
// bytes unchanged. A stream is used by one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// The reading window is public so that StreamGetc can take a byte straight
// from the buffer; every other member belongs to textstream.cpp.
struct TextStream {
  const unsigned char* readNext = nullptr;  // unread bytes: readNext..readEnd
  const unsigned char* readEnd = nullptr;
  bool text = true;

  int descriptor = -1;
  bool canRead = false;
  bool canWrite = false;
  bool appending = false;
  bool atEnd = false;    // end of file (or 0x1A in text mode) reached
  bool failed = false;   // a read or write failed
  bool writing = false;  // the buffer holds bytes not yet written
  unsigned char* buffer = nullptr;
  size_t capacity = 0;
  size_t pending = 0;  // bytes waiting to be written
};

// Modes as fopen's ("r", "w", "a", with "+"), plus 't' or 'b'; text is the
// default. Files are created with mode 0666 less the umask. nullptr on
// failure (errno set).
TextStream* StreamOpen(const char* path, const char* mode);
// A stream over an open descriptor (as fdopen); the stream owns it from then
// on, also when this fails. nullptr on failure.
TextStream* StreamFromDescriptor(int descriptor, const char* mode);
// Flushes, closes and frees; 0 on success, EOF when a write or close failed.
int StreamClose(TextStream* stream);

size_t StreamRead(void* buffer, size_t size, size_t count, TextStream* stream);
// One call whose data (after translation) does not fit in the buffer is
// written with a single write() after what was buffered, so that a caller
// that composes a whole record and writes it at once on a stream opened for
// appending gets one write on the file.
size_t StreamWrite(const void* buffer, size_t size, size_t count, TextStream* stream);
// fgets: up to size - 1 characters, stops after LF; nullptr when nothing read.
char* StreamGets(char* buffer, int size, TextStream* stream);
int StreamPuts(const char* text, TextStream* stream);
int StreamPrintf(TextStream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int StreamFlush(TextStream* stream);
// Flushes and then fsyncs the file; 0 on success.
int StreamSync(TextStream* stream);
int StreamEof(TextStream* stream);
int StreamError(TextStream* stream);
int StreamFileno(TextStream* stream);

// The next byte, or EOF at the end. Bytes that need no translation come
// straight from the buffer.
int StreamGetcSlow(TextStream* stream);
inline int StreamGetc(TextStream* stream) {
  if (stream->readNext != stream->readEnd) {
    unsigned char c = *stream->readNext;
    if (!stream->text || (c != '\r' && c != 0x1A)) {
      ++stream->readNext;
      return c;
    }
  }
  return StreamGetcSlow(stream);
}
