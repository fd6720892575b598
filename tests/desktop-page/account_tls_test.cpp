/*
 * Runs the account client against a local HTTPS server under three certificates and compares the
 * text it prints. A fresh test authority issues two of them and the third signs itself. For each
 * case a new server starts with that certificate and key, then the client runs in its own mount
 * namespace with the authority as its trust store, and its output or failure comes back as one
 * string.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/test_pki.h"

using pemvo::test_support::FixtureProcess;

namespace {

// The client as shipped, run in a private mount namespace where
// /etc/ssl/certs is a tmpfs holding only the test authority as
// ca-certificates.crt: the system store is never touched and the product
// needs no test setting.
std::string login_in_namespace(const std::filesystem::path& ca, const std::string& url) {
  // The mount comes before the copy so that the file lands in the tmpfs. With set -e a failed
  // mount ends the script before the client can run against the real store.
  const std::string script =
      "set -e; mount -t tmpfs tmpfs /etc/ssl/certs; cp \"$1\" /etc/ssl/certs/ca-certificates.crt; "
      "exec \"$2\" \"$3\"";
  auto out = pemvo::test_support::run_command(
      {"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", ca.string(),
       DESKTOP_ACCOUNT_PROBE, url});
  if (!out) return "run failed: " + out.error().message();
  if (out.value().exit_code != 0) return "exit " + std::to_string(out.value().exit_code) + ": " + out.value().err;
  std::string text = out.value().out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(AccountTls, CertificateChecks) {
  pemvo::test_support::TempDir dir;
  auto pki = pemvo::test_support::TestPki::create(dir.path());
  ASSERT_TRUE(pki) << pki.error().message();
  auto good = pki.value().issue("good", {"DNS:localhost", "IP:127.0.0.1"});
  auto other = pki.value().issue("other", {"DNS:other.test"});
  auto self = pki.value().self_signed("self", {"DNS:localhost", "IP:127.0.0.1"});
  ASSERT_TRUE(good && other && self);

  struct Case {
    const pemvo::test_support::CertFiles* cert;
    std::string expect_prefix;
  };
  // Each bad certificate fails one check alone: "other" has the trusted signer but the wrong name,
  // "self" has the right names but no trusted signer.
  const Case cases[] = {
      {&good.value(), "ok {}"},
      {&other.value(), "error SSL: no alternative certificate subject name matches target host name"},
      {&self.value(), "error SSL certificate problem: self-signed certificate"},
  };
  for (const auto& c : cases) {
    auto server = FixtureProcess::start({"/usr/bin/python3",
                                         std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/desktop/api_server.py",
                                         "--cert", c.cert->cert.string(), "--key", c.cert->key.string()});
    ASSERT_TRUE(server) << server.error().message();
    const std::string url = "https://localhost:" + std::to_string(server.value()->ready()["port"].get<int>());
    const std::string got = login_in_namespace(pki.value().ca_file(), url);
    EXPECT_EQ(got.substr(0, c.expect_prefix.size()), c.expect_prefix) << got;
  }
}

}  // namespace
