// The one cleaner of text from outside (a program's name, a page's words, a
// server's reply, a line of a downloaded list) before it reaches a log line,
// a mail, a header or a status file: whatever the engine, the gateway and
// the settings write, they make it safe here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumarkin::platform {

// `text` made safe to show on one line: every byte below 0x20, 0x7F, every
// byte of a malformed UTF-8 sequence, and each of the characters that break
// or reorder a line without being control bytes (the C1 controls
// U+0080..U+009F, the line and paragraph separators U+2028 and U+2029, the
// bidirectional marks, embeddings, overrides and isolates U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069) becomes '?'; cut to at most
// `limit` bytes on a character boundary, with "..." appended when cut.
std::string SafeText(const std::string& text, std::size_t limit);

// The length of the well-formed UTF-8 character at text[at] (a shortest
// form, no surrogate, at most U+10FFFF), or 0.
std::size_t Utf8SequenceLength(const std::string_view text, std::size_t at);

}  // namespace lumarkin::platform
