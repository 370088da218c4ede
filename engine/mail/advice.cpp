/*
 * Turns a failed mail send's libcurl code into advice for whoever keeps the mail options. Advice
 * picks the text by the libcurl code and hands certificate failures to CertificateAdvice, which
 * picks by OpenSSL's verify result. Texts that need them name the settings' mail host or
 * trusted-certificates file, and the TLS error's text depends on whether TLS starts at once or
 * after STARTTLS. A code with no advice gives an empty string, so a caller can tell it apart from
 * advice.
 */
#include "engine/mail/advice.h"

#include <openssl/x509_vfy.h>

namespace lumarkin::filter::mail {

namespace {

// The certificate's trouble by OpenSSL's verify result. libcurl checks the
// name itself, before it takes OpenSSL's result: a failed verification
// without one (X509_V_OK, or X509_V_ERR_UNSPECIFIED, which libcurl holds
// until it takes it) is a certificate for another name.
std::string CertificateAdvice(long verifyResult, const MailSettings& settings) {
  // Expired and not-yet-valid share one text, as do the three name cases. Any other verify result
  // is taken as an untrusted issuer.
  switch (verifyResult) {
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "The mail server's certificate is for another name than " + settings.mailHost +
             ": enter the server's name exactly as its certificate gives it (the name its "
             "keeper or the mail service tells you), not an address or another name.";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "The mail server's certificate has expired or is not valid yet: its keeper must "
             "renew it (and this machine's clock must be right).";
    case X509_V_ERR_CERT_REVOKED:
      return "The mail server's certificate was revoked: its keeper must replace it.";
    default:
      return "The mail server's certificate is not trusted: it is self-signed or from an "
             "authority this machine does not know. The filter sends only to a server it can "
             "verify, since the message names the violations: give the server a certificate "
             "from a known authority, or send through your mail provider's server.";
  }
}

}  // namespace

// verifyResult is read only for a failed peer verification.
std::string Advice(CURLcode code, long verifyResult, const MailSettings& settings) {
  switch (code) {
    case CURLE_LOGIN_DENIED:
      return "The server refused the user name or password: check both (some mail services "
             "want an app password made for mail programs).";
    case CURLE_USE_SSL_FAILED:
      return "The server does not offer STARTTLS on this port: check that the port offers "
             "STARTTLS (usually 587), or choose TLS from the start (usually port 465).";
    case CURLE_PEER_FAILED_VERIFICATION:  // also CURLE_SSL_CACERT
      return CertificateAdvice(verifyResult, settings);
    case CURLE_SSL_CACERT_BADFILE:
      return "The file of trusted certificates (" + settings.trustedCertificates +
             ") could not be read.";
    case CURLE_SSL_CONNECT_ERROR:
      // implicitTls picks which side of the handshake to advise on: a port without TLS from the
      // start, or a break after STARTTLS.
      return settings.implicitTls
                 ? "TLS did not come about: check that the port takes TLS from the start "
                   "(usually 465), or choose STARTTLS (usually port 587)."
                 : "TLS did not come about after STARTTLS: the server broke off the secure "
                   "connection; check the port (usually 587), or choose TLS from the start "
                   "(usually port 465).";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "The mail server's name was not found: check its spelling and this machine's "
             "connection to the Internet.";
    case CURLE_COULDNT_CONNECT:
      return "No connection to the mail server: it refused the connection or cannot be "
             "reached. Check its name and port, and that the network (or a firewall) lets this "
             "machine reach it.";
    case CURLE_OPERATION_TIMEDOUT:
      return "The mail server did not answer in time: check its name and port, and that the "
             "network (or a firewall) lets this machine reach it.";
    default:
      // Empty for any code without advice here.
      return {};
  }
}

}  // namespace lumarkin::filter::mail
