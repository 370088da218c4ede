// The gateway's authority in the user's NSS certificate databases, where
// Chromium (and every program built on it) looks for the authorities the
// user trusts: ~/.pki/nssdb and ~/.local/share/pki/nssdb when present (the
// old path wins in Chromium while it exists), Snap's Chromium's own under
// ~/snap/chromium/current/.pki/nssdb, and ~/.pki/nssdb made when none is.
// The certificate goes in under one nickname, trusted for web sites only
// ("C,,"), with certutil (libnss3-tools).
//
// The engine runs this at every Start (a renewed authority is trusted at
// once), and install.sh through `gateway.exe --make-authority DIR
// --trust-home HOME`, so that the authority is trusted before the engine
// first starts. What was done is written to <authority folder>/nss-stores: the
// certificate's fingerprint and each database (and whether this code made
// it), so that a Start with the same authority and the same databases runs
// nothing, a renewed authority replaces the old one, and scripts/uninstall.sh
// takes out exactly what went in.
#pragma once

#include <functional>
#include <string>

namespace lumarkin::gateway {

inline constexpr char kAuthorityNickname[] = "Lumarkin filter CA";
inline constexpr char kTrustStoresRecord[] = "nss-stores";

// Puts the authority of `authorityFolder` (gateway-ca.pem) into the NSS
// databases under `home`, replacing an older one of the same nickname.
// Problems (certutil missing or failing) go to `log`; the rest of the
// filter works on without them.
void TrustAuthorityInUserStores(const std::string& authorityFolder, const std::string& home,
                                const std::function<void(const std::string&)>& log);

}  // namespace lumarkin::gateway
