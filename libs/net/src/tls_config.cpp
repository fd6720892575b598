/*
 * Turns server text and protocol names into OpenSSL client connections. A name is parsed into a
 * checked DNS name or address, a context is built once from the verification and ALPN choices, and
 * each connection object made from that context gets the name applied to it. Once a handshake has
 * run on that object, its failure or its chosen protocol is read back from it. OpenSSL's
 * per-thread error queue is shared state here, so code that reports a failure also empties it.
 */
#include "net/tls_config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace pemvo::net {

using base::Error;
using base::Result;

namespace {

// Takes the text as the caller gave it, with brackets and trailing dot, so the message shows the
// real input.
Error invalid_name(std::string_view text) {
  return Error(fmt::format("invalid server name \"{}\"", text),
               std::make_error_code(std::errc::invalid_argument));
}

bool valid_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_dns_name(std::string_view name) {
  // The caller has already dropped one trailing dot, so a name written with it may be 254 bytes
  // long. For "a.." the remaining "a." ends in an empty label and is refused.
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    // With no dot left, npos as the length takes the rest of the name.
    const auto label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!valid_dns_label(label)) return false;
    if (dot == std::string_view::npos) {
      // No top-level domain is all digits: such a name is a mistyped
      // address ("1.2.3", "10.0.0.1."), never a host name.
      return label.find_first_not_of("0123456789") != std::string_view::npos;
    }
    start = dot + 1;
  }
}

// The oldest entry in OpenSSL's thread error queue, as text; clears the queue.
std::string take_openssl_error(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  // OpenSSL has no text for some codes and returns null for them.
  const char* reason = ERR_reason_error_string(e);
  return reason ? std::string(reason) : std::string(fallback);
}

}  // namespace

Result<ServerName> ServerName::parse(std::string_view text) {
  std::string_view bare = text;
  const bool bracketed = bare.size() >= 2 && bare.front() == '[' && bare.back() == ']';
  if (bracketed) bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(bare), ec);
  if (!ec) {
    // A zone index names a local interface; no certificate can hold it.
    if (ip.is_v6() && ip.to_v6().scope_id() != 0) return invalid_name(text);
    if (bracketed && !ip.is_v6()) return invalid_name(text);
    return ServerName(Kind::Ip, ip.to_string());
  }
  // Brackets around something that is no address, such as "[host]" or "[]", are never taken as a
  // DNS name.
  if (bracketed) return invalid_name(text);
  std::string_view name = bare;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!valid_dns_name(name)) return invalid_name(text);
  return ServerName(Kind::Dns, std::string(name));
}

void SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

// Drops only this object's reference. OpenSSL counts references to a context, and each connection
// made from it holds its own, so a connection may outlive the configuration.
TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TlsClientConfig>> tls_client_config(bool insecure,
                                                                 std::vector<std::string> alpn) {
  // ALPN wire form: each name behind one length byte, which is why 255 is the longest allowed.
  // {"h2", "http/1.1"} gives 2, "h2", 8, "http/1.1", 12 bytes in all. It is built before the list
  // is moved into the configuration.
  std::string alpn_wire;
  for (const auto& name : alpn) {
    if (name.empty() || name.size() > 255) {
      return Error(fmt::format("invalid ALPN protocol name \"{}\"", name),
                   std::make_error_code(std::errc::invalid_argument));
    }
    alpn_wire += static_cast<char>(name.size());
    alpn_wire += name;
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error("TLS client context: " + take_openssl_error("out of memory"));
  // From here on the wrapper owns ctx.
  std::shared_ptr<const TlsClientConfig> config(new TlsClientConfig(ctx, insecure, std::move(alpn)));

  // The highest version stays open (TLS 1.3 today).
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Error("TLS client context: " + take_openssl_error("cannot set protocol versions"));
  }
  // Unlike the other setters here, this one returns 0 on success. An empty list leaves the ALPN
  // extension out.
  if (!alpn_wire.empty() &&
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn_wire.data()),
                              static_cast<unsigned>(alpn_wire.size())) != 0) {
    return Error("TLS client context: " + take_openssl_error("cannot set ALPN"));
  }
  if (insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A missing trust store is not an error here: every handshake then
    // fails with "unable to get local issuer certificate", which says more.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  }
  return config;
}

Result<SslPtr> TlsClientConfig::new_connection(const ServerName& name) const {
  SslPtr ssl(SSL_new(ctx_));
  if (!ssl) return Error("TLS connection: " + take_openssl_error("out of memory"));
  const std::string& text = name.text();
  if (name.kind() == ServerName::Kind::Dns) {
    // SNI is sent even when insecure, since the server may choose its certificate or site by it.
    if (SSL_set_tlsext_host_name(ssl.get(), text.c_str()) != 1) {
      return Error("TLS connection: " + take_openssl_error("cannot set SNI"));
    }
    if (!insecure_ && SSL_set1_host(ssl.get(), text.c_str()) != 1) {
      return Error("TLS connection: " + take_openssl_error("cannot set host name check"));
    }
  } else if (!insecure_) {
    // The check is against the certificate's IP entries; SNI carries DNS names only, so none is
    // set.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), text.c_str()) != 1) {
      return Error("TLS connection: " + take_openssl_error("cannot set IP address check"));
    }
  }
  return ssl;
}

Error handshake_error(const ssl_st* ssl, std::error_code code, bool peer_closed) {
  // The text below comes from the code and the verify result, not from the queue. Entries left
  // here could be reported by a later, unrelated failure on this thread, as the oldest entry is
  // read first.
  ERR_clear_error();
  if (peer_closed) return Error("tls handshake eof", code);
  const long verify = SSL_get_verify_result(ssl);
  // Without verification the result can still hold a chain error that did not stop the handshake,
  // so the mode is checked before blaming the certificate.
  if (verify != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
    return Error(fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)),
                 code);
  }
  return Error(code.message(), code);
}

std::string_view selected_alpn(const ssl_st* ssl) {
  // The bytes belong to the connection and are not null-terminated; the returned view is valid
  // only while the connection lives.
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  if (!data) return {};
  return {reinterpret_cast<const char*>(data), len};
}

}  // namespace pemvo::net
