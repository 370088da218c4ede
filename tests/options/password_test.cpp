// The access password: the record keeps a verifier, never the password.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "options/internal.h"

namespace lumarkin::options::test {
namespace {

// Frees the record when the holder leaves scope, also when an ASSERT ends the test early.
struct RecordHolder {
  OptionsRecord* record = VARNOSK_Alloc();
  ~RecordHolder() { VARNOSK_Free(record); }
};

TEST(optionsPassword, DefaultAndSetPasswordsMatchOnlyThemselves) {
  RecordHolder holder;
  OptionsRecord* record = holder.record;
  // The default password matches only its exact text: a change of case or an empty text fails, and
  // the plaintext never appears in the field.
  ASSERT_EQ(VARNOSK_SetDefaultPassword(record), 1);
  EXPECT_EQ(VARNOSK_CheckPassword(record, "bramblex"), 1);
  EXPECT_EQ(VARNOSK_CheckPassword(record, "Bramblex"), 0);
  EXPECT_EQ(VARNOSK_CheckPassword(record, ""), 0);
  EXPECT_EQ(std::strstr(record->Password, "bramblex"), nullptr);

  ASSERT_EQ(VARNOSK_SetPassword(record, "open sesame"), 1);
  // A set verifier starts with the three-character tag and fits in 63 bytes. It matches the whole
  // password only, not a prefix, and the default no longer matches.
  EXPECT_EQ(std::strncmp(record->Password, "a1$", 3), 0);
  EXPECT_LE(std::strlen(record->Password), 63u);
  EXPECT_EQ(VARNOSK_CheckPassword(record, "open sesame"), 1);
  EXPECT_EQ(VARNOSK_CheckPassword(record, "open sesam"), 0);
  EXPECT_EQ(VARNOSK_CheckPassword(record, "bramblex"), 0);

  // The first verifier is copied before it is overwritten, so the two can be compared.
  std::string first(record->Password);
  ASSERT_EQ(VARNOSK_SetPassword(record, "open sesame"), 1);
  EXPECT_NE(first, record->Password) << "every verifier has its own salt";
}

TEST(optionsPassword, AnEmptyPasswordIsNeverSetAndAnEmptyFieldMatchesOnlyAnEmptyText) {
  RecordHolder holder;
  ASSERT_EQ(VARNOSK_SetPassword(holder.record, "x"), 1);
  const std::string verifier(holder.record->Password);
  // An empty password is refused with 0, and the earlier verifier still matches afterwards.
  EXPECT_EQ(VARNOSK_SetPassword(holder.record, ""), 0);
  EXPECT_EQ(std::string(holder.record->Password), verifier) << "the field is unchanged";
  EXPECT_EQ(VARNOSK_CheckPassword(holder.record, "x"), 1);

  // A field zeroed throughout stands for no verifier and accepts only the empty text.
  std::memset(holder.record->Password, 0, sizeof holder.record->Password);
  EXPECT_EQ(VARNOSK_CheckPassword(holder.record, ""), 1);
  EXPECT_EQ(VARNOSK_CheckPassword(holder.record, "x"), 0);
}

// Bytes that form no well-formed character are cut where they stand: the cut
// never steps back over them, so no entry of 63 bytes or more ends empty (or
// much shorter than what was typed).
TEST(optionsPassword, BytesThatAreNotUtf8AreCutWhereTheyStand) {
  struct Case {
    const char* name;
    std::string text;
    size_t kept;
  } cases[] = {
      {"stray continuation bytes only", std::string(70, '\x80'), 63},
      {"continuation bytes across the cut", std::string(60, 'a') + std::string(10, '\xBF'), 63},
      {"a lead byte without its continuation", std::string(62, 'a') + "\xC3" + "bc", 63},
      {"a 2-byte lead followed by a run", std::string(61, 'a') + "\xC3" + std::string(9, '\x80'),
       63},
      {"a well-formed character across the cut", std::string(62, '\x80') + "\xC3\xA9", 62},
      {"lead bytes that never start a character",
       std::string(61, 'a') + "\xC0\x80" + std::string(4, '\x80'), 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Utf8Prefix returns how many of the first 63 bytes are kept. For example, 62 continuation
    // bytes followed by C3 A9 keep 62, because the two-byte character would end at byte 64.
    EXPECT_EQ(Utf8Prefix(c.text.c_str(), 63), c.kept);
    RecordHolder holder;
    // The verifier is made from the kept prefix, so it is never empty and checking that prefix
    // alone succeeds.
    ASSERT_EQ(VARNOSK_SetPassword(holder.record, c.text.c_str()), 1);
    EXPECT_NE(holder.record->Password[0], '\0');
    EXPECT_EQ(VARNOSK_CheckPassword(holder.record, c.text.substr(0, c.kept).c_str()), 1);
    EXPECT_EQ(VARNOSK_CheckPassword(holder.record, ""), 0);
  }
}

TEST(optionsPassword, AtMost63BytesAreKeptNeverSplittingACharacter) {
  struct Case {
    std::string text;
    size_t kept;
  } cases[] = {
      {std::string(63, 'a'), 63},
      {std::string(64, 'a'), 63},
      {std::string(62, 'a') + "\xC3\xA9", 62},      // é would end at byte 64
      {std::string(61, 'a') + "\xC3\xA9", 63},      // é ends at byte 63
      {std::string(61, 'a') + "\xE2\x82\xAC", 61},  // € would end at byte 64
      {std::string(60, 'a') + "\xF0\x9F\x98\x80"
                              "b",
       60},  // a 4-byte character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Worked cases: 61 'a' plus é ends at byte 63 and is kept whole, giving 63. 61 'a' plus the
    // three-byte € would end at byte 64 and is dropped, giving 61.
    EXPECT_EQ(Utf8Prefix(c.text.c_str(), 63), c.kept);
  }
  RecordHolder holder;
  // Setting 62 'a' plus é stores the verifier of the 62 'a' alone.
  ASSERT_EQ(VARNOSK_SetPassword(holder.record, cases[2].text.c_str()), 1);
  EXPECT_EQ(VARNOSK_CheckPassword(holder.record, std::string(62, 'a').c_str()), 1);
}

TEST(optionsPassword, MalformedFieldsMatchNothing) {
  RecordHolder holder;
  ASSERT_EQ(VARNOSK_SetPassword(holder.record, "pw"), 1);
  std::string good(holder.record->Password);
  std::string altered = good;
  // One character of a real verifier is set to whichever of A and B it is not, so the field always
  // differs from the original.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  // Each field is a near miss: the default plaintext, the bare tag, a bad body, another tag, one
  // character short or long, one character altered, or plain text.
  const std::string fields[] = {
      "bramblex",
      "a1$",
      "a1$!!!!",
      "a2" + good.substr(2),
      good.substr(0, good.size() - 1),
      good + "A",
      altered,
      std::string(63, 'a'),
  };
  for (const std::string& field : fields) {
    SCOPED_TRACE(field);
    // Zeroing the whole field first leaves no tail of the previous verifier behind a shorter
    // field.
    std::memset(holder.record->Password, 0, sizeof holder.record->Password);
    std::memcpy(holder.record->Password, field.data(), field.size());
    EXPECT_EQ(VARNOSK_CheckPassword(holder.record, "pw"), 0);
    // Checking with the field's own text also fails, so a field is never compared as plaintext.
    EXPECT_EQ(VARNOSK_CheckPassword(holder.record, field.c_str()), 0);
  }
  // A field without a terminator is not read beyond.
  std::memset(holder.record->Password, 'a', sizeof holder.record->Password);
  EXPECT_EQ(VARNOSK_CheckPassword(holder.record, "pw"), 0);
}

TEST(optionsPassword, NullArgumentsAreRefused) {
  RecordHolder holder;
  // Every null record or null text gives 0.
  EXPECT_EQ(VARNOSK_SetPassword(nullptr, "x"), 0);
  EXPECT_EQ(VARNOSK_SetPassword(holder.record, nullptr), 0);
  EXPECT_EQ(VARNOSK_SetDefaultPassword(nullptr), 0);
  EXPECT_EQ(VARNOSK_CheckPassword(nullptr, "x"), 0);
  EXPECT_EQ(VARNOSK_CheckPassword(holder.record, nullptr), 0);
}

}  // namespace
}  // namespace lumarkin::options::test
