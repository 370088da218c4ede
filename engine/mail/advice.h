// What the supervisor can do about a failed SMTP send, in a plain sentence
// that names what failed: the certificate (not trusted, for another name,
// expired), STARTTLS not offered, TLS that did not come about, the login,
// the server's name, the connection (refused or timed out).
#pragma once

#include <curl/curl.h>

#include <string>

#include "engine/mail/mail.h"

namespace lumarkin::filter::mail {

// The advice for libcurl's `code`, with OpenSSL's verify result of the
// server's certificate (CURLINFO_SSL_VERIFYRESULT; X509_V_OK when none
// failed) where the certificate was the trouble; empty for a failure
// nobody can act on.
std::string Advice(CURLcode code, long verifyResult, const MailSettings& settings);

}  // namespace lumarkin::filter::mail
