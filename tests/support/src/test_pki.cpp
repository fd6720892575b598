/*
 * Creates throwaway certificates for tests by running the openssl command line tool. create()
 * makes a certificate authority in a directory, and issue() then signs server certificates with
 * it, while self_signed() makes certificates that do not involve the authority. Keys and
 * certificates are left as files in that directory, and callers get their paths.
 */
#include "test_support/test_pki.h"

#include <fstream>

#include <fmt/format.h>

#include "test_support/process.h"

namespace pemvo::test_support {

using base::Error;
using base::Result;

namespace {

base::Status openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto out = run_command(args);
  if (!out.ok()) return std::move(out).error();
  // args[1] is the subcommand, such as "req", since "openssl" was put in front.
  if (out->exit_code != 0) return Error(fmt::format("openssl {} failed: {}", args[1], out->err));
  return {};
}

// The names {"DNS:a", "DNS:b"} become "subjectAltName=DNS:a,DNS:b". Each entry must carry its own
// type prefix, as none is added here.
std::string join_alt_names(const std::vector<std::string>& names) {
  std::string out = "subjectAltName=";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
  return out;
}

// -nodes leaves the key unencrypted; otherwise openssl would ask for a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes"};

}  // namespace

Result<TestPki> TestPki::create(const std::filesystem::path& dir) {
  TestPki pki;
  pki.dir_ = dir;
  pki.ca_ = {dir / "ca.pem", dir / "ca.key"};
  // -x509 makes `openssl req` write a self-signed certificate instead of a signing request.
  std::vector<std::string> args = {"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-keyout", pki.ca_.key, "-out", pki.ca_.cert, "-days", "30", "-subj",
                           "/CN=pemvo test authority"});
  if (auto st = openssl(args); !st.ok()) return std::move(st).error();
  return pki;
}

// Works in two steps: a new key with a signing request, then a certificate signed by the
// authority. A negative `days` gives a certificate that has already expired.
Result<CertFiles> TestPki::issue(const std::string& file_stem, const std::vector<std::string>& alt_names,
                                 int days) const {
  CertFiles out{dir_ / (file_stem + ".pem"), dir_ / (file_stem + ".key")};
  const auto csr = dir_ / (file_stem + ".csr");
  const auto ext = dir_ / (file_stem + ".ext");
  std::vector<std::string> req = {"req"};
  req.insert(req.end(), kNewKey.begin(), kNewKey.end());
  req.insert(req.end(), {"-keyout", out.key, "-out", csr, "-subj", "/CN=" + file_stem});
  if (auto st = openssl(req); !st.ok()) return std::move(st).error();
  // `openssl req` refuses a negative validity; `openssl x509` takes one.
  {
    std::ofstream f(ext);
    f << join_alt_names(alt_names) << "\n";
    // The names must be on disk before openssl reads the file, and flush() also reports a file
    // that could not be opened.
    if (!f.flush()) return Error(fmt::format("cannot write {}", ext.string()));
  }
  // The alternative names come from the extension file, as the request carries none.
  // -CAcreateserial makes the authority's serial number file if it does not exist yet.
  if (auto st = openssl({"x509", "-req", "-in", csr, "-CA", ca_.cert, "-CAkey", ca_.key,
                         "-CAcreateserial", "-days", std::to_string(days), "-extfile", ext, "-out",
                         out.cert});
      !st.ok()) {
    return std::move(st).error();
  }
  return out;
}

Result<CertFiles> TestPki::self_signed(const std::string& file_stem,
                                       const std::vector<std::string>& alt_names) const {
  CertFiles out{dir_ / (file_stem + ".pem"), dir_ / (file_stem + ".key")};
  std::vector<std::string> args = {"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  // No request or extension file is needed here, since -addext puts the names straight into the
  // certificate.
  args.insert(args.end(), {"-keyout", out.key, "-out", out.cert, "-days", "30", "-subj",
                           "/CN=" + file_stem, "-addext", join_alt_names(alt_names)});
  if (auto st = openssl(args); !st.ok()) return std::move(st).error();
  return out;
}

}  // namespace pemvo::test_support
