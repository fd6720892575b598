// Throw-away certificates for TLS tests, made with the `openssl` command: one
// certificate authority and server certificates it signs, plus self-signed
// ones. Point SSL_CERT_FILE at ca_file() so that the code under test trusts
// the authority through OpenSSL's default verify paths.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace pemvo::test_support {

struct CertFiles {
  std::filesystem::path cert;  // PEM certificate
  std::filesystem::path key;   // PEM private key (P-256)
};

class TestPki {
 public:
  // Makes the authority's key and certificate in `dir` (which must exist).
  static base::Result<TestPki> create(const std::filesystem::path& dir);

  const std::filesystem::path& ca_file() const { return ca_.cert; }

  // A server certificate signed by the authority, named `file_stem` in the
  // folder, for the subjectAltName entries given ("DNS:localhost",
  // "IP:127.0.0.1", ...). Valid from now for `days` days; a negative value
  // makes a certificate that expired already.
  base::Result<CertFiles> issue(const std::string& file_stem, const std::vector<std::string>& alt_names,
                                int days = 30) const;
  // The same, signed by its own key instead of the authority.
  base::Result<CertFiles> self_signed(const std::string& file_stem,
                                      const std::vector<std::string>& alt_names) const;

 private:
  std::filesystem::path dir_;
  CertFiles ca_;
};

}  // namespace pemvo::test_support
