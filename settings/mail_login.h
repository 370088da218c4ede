// The login to the supervisor's mail server, beside the stored options in
// the Windows directory (VARNOSK.DAT keeps its own format):
//
//   LUMARKIN.INI  [Mail] User=<user name>  Security=starttls|tls
//                 (settings_file.h: ReadMailLogin, WriteMailLogin)
//   MAILPASS.DAT  the password, the file's whole content
//
// The password has a file of its own so that it is readable only by the
// account that sends: mode 0600 (the user's own engine reads it), or 0640 in
// a Windows directory with its set-group-id bit, the folder that the
// supervisors' group shares with the service of supervised accounts, whose
// options are 0640 there too. A password file that others may read or
// change, that is not a plain file or is a link is not taken: mail then goes
// without a login, and MailPasswordProblem says why. The configuration
// program writes the file on Save and never reads the password back; the
// engine reads it whenever it takes up the settings.
#pragma once

#include <optional>
#include <string>

#include "settings/settings_file.h"

namespace lumarkin::settings {

inline constexpr char kMailPasswordFileName[] = "MAILPASS.DAT";
inline constexpr std::size_t kMaxMailPassword = 255;

// The stored password; nothing when none is stored or the file is not safe
// to take (then `problem`, when given, says why; it stays empty when there
// is simply none).
std::optional<std::string> ReadMailPassword(std::string* problem = nullptr);
// Whether a password is stored (without reading it).
bool MailPasswordStored();
// Replaces the stored password whole (written beside, flushed, renamed over
// it); an empty password removes the file. False when it could not, or the
// password is longer than kMaxMailPassword or holds a line break or NUL.
bool WriteMailPassword(const std::string& password);

}  // namespace lumarkin::settings
