// The access password. The record's Password field holds a verifier of the
// password (see verifier.cpp), never the password itself, or nothing for "no
// password". The default password's verifier is made once at build time.
#include <cstring>

#include "default_verifier.h"
#include "options/internal.h"

using namespace lumarkin::options;

static_assert(sizeof(VARNOSK_DEFAULT_VERIFIER) <= sizeof(OptionsRecord::Password));

extern "C" {

int16_t VARNOSK_SetPassword(OptionsRecord* record, const char* text) {
  if (record == nullptr || text == nullptr) return 0;
  size_t length = Utf8Prefix(text, sizeof record->Password - 1);
  // An empty password would let anyone in: it is never set.
  if (length == 0) return 0;
  std::string verifier = MakeVerifier(text, length);
  if (verifier.empty() || verifier.size() >= sizeof record->Password) return 0;
  std::memset(record->Password, 0, sizeof record->Password);
  std::memcpy(record->Password, verifier.data(), verifier.size());
  return 1;
}

int16_t VARNOSK_SetDefaultPassword(OptionsRecord* record) {
  if (record == nullptr) return 0;
  std::memset(record->Password, 0, sizeof record->Password);
  std::memcpy(record->Password, VARNOSK_DEFAULT_VERIFIER, sizeof VARNOSK_DEFAULT_VERIFIER);
  return 1;
}

int16_t VARNOSK_CheckPassword(const OptionsRecord* record, const char* text) {
  if (record == nullptr || text == nullptr) return 0;
  size_t length = Utf8Prefix(text, sizeof record->Password - 1);
  if (record->Password[0] == '\0') return length == 0 ? 1 : 0;
  // The field may come from anywhere: look at no byte beyond it.
  char field[sizeof record->Password + 1];
  std::memcpy(field, record->Password, sizeof record->Password);
  field[sizeof record->Password] = '\0';
  return MatchVerifier(field, text, length) ? 1 : 0;
}

}  // extern "C"
