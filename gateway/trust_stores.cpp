/*
 * Trusts the gateway's authority certificate in a user's NSS certificate databases by running
 * certutil as a child process. TrustAuthorityInUserStores hashes the certificate file, finds the
 * databases under the home folder and builds the record it would write. It compares that record
 * with the one an earlier run left, and only when they differ does it delete older certificates
 * under the nickname and add the current one to each database. The record is rewritten only once
 * every database took the certificate, so a failed run is tried again in full the next time.
 */
#include "gateway/trust_stores.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "gateway/tls_authority.h"
#include "platform/textio.h"

extern char** environ;

namespace lumarkin::gateway {
namespace {

namespace fs = std::filesystem;

// Reads the file's bytes in binary mode; a file that cannot be opened yields an empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the SHA-256 of `data` as lowercase hex, two characters per digest byte (64 characters for
// the 32-byte digest), or an empty string when the digest fails, which makes the caller do
// nothing.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  // Room for two hex digits and snprintf's terminating NUL.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// certutil with `arguments`, its output dropped; true when it exits 0.
bool Certutil(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"certutil"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // `words` owns the strings that argv points into, so it must stay alive through the spawn; argv
  // ends with the null pointer that the exec-style argument list requires.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads nothing, and its output and errors are dropped: the adddup2 runs after the
  // open, so it copies the /dev/null stdout onto stderr.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawnp looks certutil up on PATH; a missing program shows up either here or as a nonzero
  // exit.
  int error = posix_spawnp(&pid, "certutil", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  // Waits for the child, starting the wait again whenever a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder counts as a database only when it holds cert9.db, the file of the sql: format that
// every certutil call here names.
bool IsDatabase(const std::string& folder) { return fs::exists(folder + "/cert9.db"); }

}  // namespace

void TrustAuthorityInUserStores(const std::string& authorityFolder, const std::string& home,
                                const std::function<void(const std::string&)>& log) {
  // Without a home folder there is nowhere to look, so nothing is done.
  if (home.empty()) return;
  const std::string certificate = authorityFolder + "/" + kAuthorityCertificateFile;
  const std::string fingerprint = Sha256Hex(ReadWhole(certificate));
  if (fingerprint.empty()) return;
  const std::string recordPath = authorityFolder + "/" + kTrustStoresRecord;
  const std::string record = ReadWhole(recordPath);

  std::vector<std::string> databases;
  for (const char* place :
       {"/.pki/nssdb", "/.local/share/pki/nssdb", "/snap/chromium/current/.pki/nssdb"}) {
    // The order of the places here fixes the order of the database lines in the record.
    if (IsDatabase(home + place)) databases.push_back(home + place);
  }
  // A database this code made stays one it made, for the uninstall.
  std::vector<std::string> made;
  // Lines beginning "made " in the earlier record name folders this code created; they are carried
  // into the new record.
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("made ", 0) == 0) made.push_back(line.substr(5));

  if (databases.empty()) {
    const std::string folder = home + "/.pki/nssdb";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    // The new folder and its parent are limited to the owner (0700) before the database is created
    // inside.
    chmod((home + "/.pki").c_str(), 0700);
    chmod(folder.c_str(), 0700);
    // -N creates an empty database, and --empty-password lets it be opened later without a
    // password.
    if (!Certutil({"-N", "-d", "sql:" + folder, "--empty-password"})) {
      log("The TLS gateway's authority could not be put where Chromium finds it: certutil "
          "(Debian package libnss3-tools) could not make " +
          folder);
      return;
    }
    databases.push_back(folder);
    made.push_back(folder);
  }

  // The record lists the fingerprint, then the made folders, then the databases, one per line; for
  // example, one found database and nothing made gives two lines. An identical record means this
  // authority is already in exactly these databases.
  std::string wanted = "authority " + fingerprint + "\n";
  for (const std::string& folder : made) wanted += "made " + folder + "\n";
  for (const std::string& folder : databases) wanted += "database " + folder + "\n";
  if (wanted == record) return;

  bool allWent = true;
  for (const std::string& folder : databases) {
    // An older authority of ours (renewed since) goes first; more than one
    // may have piled up under the nickname.
    for (int i = 0; i < 8 && Certutil({"-D", "-d", "sql:" + folder, "-n", kAuthorityNickname});
         ++i) {
    }
    // "C,," trusts the certificate as an issuer in the SSL column only, leaving the email and
    // object-signing columns empty.
    if (!Certutil({"-A", "-d", "sql:" + folder, "-n", kAuthorityNickname, "-t", "C,,", "-i",
                   certificate})) {
      log("The TLS gateway's authority could not be added to " + folder +
          " (is certutil, Debian package libnss3-tools, installed?)");
      allWent = false;
    }
  }
  // A failure keeps the old record, so the comparison above differs on the next run and every
  // database is tried again.
  if (!allWent) return;
  platform::ReplaceFileWhole(recordPath, wanted, 0644);
}

}  // namespace lumarkin::gateway
