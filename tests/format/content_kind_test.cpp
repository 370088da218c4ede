// Which HTTP bodies are text (format/content_kind.h): the one rule that the
// sockets module and the TLS gateway both apply, so its cases live here and
// each program's tests only show that it follows it.
#include "format/content_kind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace lumarkin::filter {
namespace {

std::size_t Length(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

TEST(ContentKind, FilesAndBinaryTypesAreNeverText) {
  struct Case {
    const char* type;  // nullptr: no such field
    const char* disposition;
    ContentKind kind;
  } cases[] = {
      {nullptr, nullptr, ContentKind::kText},
      {"", nullptr, ContentKind::kText},
      {"text/html", nullptr, ContentKind::kText},
      {" Text/HTML ; charset=utf-8", nullptr, ContentKind::kText},
      {"\ttext/plain\t", nullptr, ContentKind::kText},
      {"text/plain", "inline", ContentKind::kText},
      {"text/plain", "", ContentKind::kText},
      {"text/csv", "inline; filename=\"list.csv\"", ContentKind::kText},
      {"text/plain", "inline; filename=attachment.txt", ContentKind::kText},
      {"application/json", nullptr, ContentKind::kText},
      {"application/javascript; charset=utf-8", nullptr, ContentKind::kText},
      {"APPLICATION/XHTML+XML", nullptr, ContentKind::kText},
      {"application/rss+xml", nullptr, ContentKind::kText},
      {"application/atom+xml", nullptr, ContentKind::kText},
      {"application/vnd.api+json", nullptr, ContentKind::kText},
      {"application/problem+XML", nullptr, ContentKind::kText},
      {"application/x-www-form-urlencoded", nullptr, ContentKind::kText},
      // An attachment is a download, whatever its type.
      {"text/plain", "attachment", ContentKind::kBinary},
      {"text/html", " Attachment ; filename=page.html", ContentKind::kBinary},
      {"application/json", "ATTACHMENT", ContentKind::kBinary},
      {nullptr, "attachment", ContentKind::kBinary},
      {"image/png", nullptr, ContentKind::kBinary},
      {"image/svg+xml", nullptr, ContentKind::kBinary},
      {"audio/ogg", nullptr, ContentKind::kBinary},
      {"video/mp4", nullptr, ContentKind::kBinary},
      {"font/woff2", nullptr, ContentKind::kBinary},
      {"multipart/byteranges; boundary=x", nullptr, ContentKind::kBinary},
      {"application/octet-stream", nullptr, ContentKind::kBinary},
      {"application/zip", nullptr, ContentKind::kBinary},
      {"application/gzip", nullptr, ContentKind::kBinary},
      {"application/x-tar", nullptr, ContentKind::kBinary},
      {"application/pdf", nullptr, ContentKind::kBinary},
      {"application/wasm", nullptr, ContentKind::kBinary},
      {"application/java-archive", nullptr, ContentKind::kBinary},
      {"application/vnd.debian.binary-package", nullptr, ContentKind::kBinary},
      {"application/x-debian-package", nullptr, ContentKind::kBinary},
      {"application/x-iso9660-image", nullptr, ContentKind::kBinary},
      {"application/x-msdownload", nullptr, ContentKind::kBinary},
      // An application/ type the rule does not name is a file, not text.
      {"application/x-foo", nullptr, ContentKind::kBinary},
      {"application/x-foo", "inline", ContentKind::kBinary},
      {"application/jsonp", nullptr, ContentKind::kBinary},
      // Types of no known form.
      {"application/", nullptr, ContentKind::kBinary},
      {"text/", nullptr, ContentKind::kBinary},
      {"/html", nullptr, ContentKind::kBinary},
      {"html", nullptr, ContentKind::kBinary},
      {"inline/attachment", "inline", ContentKind::kBinary},
      // Several types: text only when every one is.
      {"text/html, application/json", nullptr, ContentKind::kText},
      {"text/html,text/plain;charset=utf-8", nullptr, ContentKind::kText},
      {"text/html, ", nullptr, ContentKind::kText},  // an empty element names nothing
      {"text/html, image/png", nullptr, ContentKind::kBinary},
      {"image/png, text/html", nullptr, ContentKind::kBinary},
      {"text/html, application/zip", nullptr, ContentKind::kBinary},
      {"text/html, application/x-foo, text/plain", nullptr, ContentKind::kBinary},
      // A comma inside a quoted parameter separates nothing.
      {"text/html; q=\"a,b\"", nullptr, ContentKind::kText},
      {"text/html; q=\"a,image/png\"", nullptr, ContentKind::kText},
      {"text/html; q=\"a\\\",image/png\"", nullptr, ContentKind::kText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KindOfContent(c.type, Length(c.type), c.disposition, Length(c.disposition)), c.kind)
        << (c.type == nullptr ? "(none)" : c.type) << " | "
        << (c.disposition == nullptr ? "(none)" : c.disposition);
  }
  // Usable where a program decides at compile time, too.
  static_assert(KindOfContent("text/html", 9, nullptr, 0) == ContentKind::kText);
  static_assert(KindOfContent("text/html", 9, "attachment", 10) == ContentKind::kBinary);
}

// A response with several Content-Type fields means their values joined by
// commas, and a program may judge the fields one by one instead: the two
// readings agree, text only when each field is.
TEST(ContentKind, FieldsJoinedByCommasAreTextOnlyWhenEachIs) {
  const std::string types[] = {"text/html",
                               "application/json; charset=utf-8",
                               "",
                               "image/png",
                               "application/x-foo",
                               "text/plain, video/mp4"};
  for (const std::string& first : types) {
    for (const std::string& second : types) {
      const std::string joined = first + ", " + second;
      const bool each = IsTextualContentType(first.data(), first.size()) &&
                        IsTextualContentType(second.data(), second.size());
      EXPECT_EQ(IsTextualContentType(joined.data(), joined.size()), each) << joined;
    }
  }
}

}  // namespace
}  // namespace lumarkin::filter
