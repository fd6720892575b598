// The one TLS client configuration of every outbound TLS connection, and the
// server name a connection checks the certificate against.
//
// No Asio here: the handshake over an Asio socket is in net/tls_stream.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct ssl_ctx_st;
struct ssl_st;

namespace pemvo::net {

// The name of the server a connection is made to: a DNS name (sent as SNI,
// checked against the certificate's DNS names) or an IP address (no SNI,
// checked against the certificate's IP addresses).
class ServerName {
 public:
  enum class Kind { Dns, Ip };

  // An IPv4 or IPv6 literal (an IPv6 one may stand in square brackets) or a
  // DNS name (labels of letters, digits, '-' and '_', 1-63 bytes each, the
  // last not all digits, at most 253 bytes, one trailing dot allowed and
  // dropped). Anything else fails with "invalid server name" (code
  // std::errc::invalid_argument).
  static base::Result<ServerName> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The DNS name, or the address in its canonical text form.
  const std::string& text() const { return text_; }

 private:
  ServerName(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct SslFree {
  void operator()(ssl_st* ssl) const;
};
using SslPtr = std::unique_ptr<ssl_st, SslFree>;

// TLS 1.3 and 1.2 only; the library's default cipher suites and groups; no
// client certificate; the ALPN list offered in the given order. Unless
// `insecure`, the chain is verified against the system trust store
// (OpenSSL's default verify paths, so SSL_CERT_FILE / SSL_CERT_DIR apply)
// and the certificate must be valid for the connection's server name. With
// `insecure` any chain and name are accepted; the handshake signature is
// still checked against the presented certificate's key. The caller logs the
// insecure choice.
//
// Immutable once built, and shared read-only by any number of connections
// on any threads.
class TlsClientConfig {
 public:
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  bool insecure() const { return insecure_; }
  const std::vector<std::string>& alpn() const { return alpn_; }

  // A client connection object for `name`: SNI and the name check set up,
  // nothing sent yet.
  base::Result<SslPtr> new_connection(const ServerName& name) const;

 private:
  friend base::Result<std::shared_ptr<const TlsClientConfig>> tls_client_config(
      bool insecure, std::vector<std::string> alpn);
  TlsClientConfig(ssl_ctx_st* ctx, bool insecure, std::vector<std::string> alpn)
      : ctx_(ctx), insecure_(insecure), alpn_(std::move(alpn)) {}
  ssl_ctx_st* ctx_;
  bool insecure_;
  std::vector<std::string> alpn_;
};

// Builds the configuration. It fails only when the TLS library cannot
// allocate a context, or when an ALPN name is empty or longer than 255 bytes.
base::Result<std::shared_ptr<const TlsClientConfig>> tls_client_config(
    bool insecure, std::vector<std::string> alpn);

// The error of a failed handshake on `ssl`, from the transport's error
// `code`: "tls handshake eof" when the peer closed mid-handshake;
// "certificate verify failed: <reason>" when the certificate was refused
// (reason as OpenSSL words it: "hostname mismatch", "certificate has
// expired", "self-signed certificate", ...); otherwise the TLS library's own
// text. Error::code() is `code`.
base::Error handshake_error(const ssl_st* ssl, std::error_code code, bool peer_closed);

// The protocol the server chose by ALPN; empty when none.
std::string_view selected_alpn(const ssl_st* ssl);

}  // namespace pemvo::net
