// Buffered file streams with the old run time's text mode (textstream.cpp).
// Text mode ('t'): every LF written reaches the file as CR LF; on reading
// every CR is dropped and a 0x1A byte ends the file. Binary mode ('b') moves
// bytes unchanged.
#pragma once

#include <cstdarg>
#include <cstddef>

struct TextStream;

// Modes as fopen's ("r", "w", "a", with "+"), plus 't' or 'b'; text is the
// default. Files are created with mode 0666 less the umask. nullptr on
// failure (errno set).
TextStream* StreamOpen(const char* path, const char* mode);
// Flushes, closes and frees; 0 on success, EOF when a write or close failed.
int StreamClose(TextStream* stream);

size_t StreamRead(void* buffer, size_t size, size_t count, TextStream* stream);
// One call whose data (after translation) does not fit in the buffer is
// written with a single write() after what was buffered, so that a caller
// that composes a whole record and writes it at once on a stream opened for
// appending gets one write on the file.
size_t StreamWrite(const void* buffer, size_t size, size_t count, TextStream* stream);
int StreamGetc(TextStream* stream);  // EOF at the end
// fgets: up to size - 1 characters, stops after LF; nullptr when nothing read.
char* StreamGets(char* buffer, int size, TextStream* stream);
int StreamPuts(const char* text, TextStream* stream);
int StreamPrintf(TextStream* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int StreamFlush(TextStream* stream);
// Flushes and then fsyncs the file; 0 on success.
int StreamSync(TextStream* stream);
int StreamEof(TextStream* stream);
int StreamError(TextStream* stream);
int StreamFileno(TextStream* stream);
