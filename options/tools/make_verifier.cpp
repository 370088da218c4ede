// Build-time tool: writes a header holding the verifier of the built-in
// default password, so that no program pays for a hash to fill in defaults.
//   make_verifier <password> <output header>
#include <cstdio>
#include <cstring>
#include <string>

#include "options/internal.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <password> <output header>\n", argv[0]);
    return 2;
  }
  const char* password = argv[1];
  size_t length = lumarkin::options::Utf8Prefix(password, 63);
  std::string verifier = lumarkin::options::MakeVerifier(password, length);
  if (verifier.empty() || verifier.size() > 63) {
    std::fprintf(stderr, "make_verifier: hashing the default password failed\n");
    return 1;
  }
  std::string temporary = std::string(argv[2]) + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  std::fprintf(out,
               "// Generated at build time: the verifier of the built-in default password.\n"
               "#pragma once\n"
               "#define VARNOSK_DEFAULT_VERIFIER \"%s\"\n",
               verifier.c_str());
  if (std::fclose(out) != 0 || std::rename(temporary.c_str(), argv[2]) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
