// Signs in once against the address given and prints "ok <answer>" or
// "error <text>": run by the TLS test inside a mount namespace whose trust
// store holds only the test authority.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "account/commands.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  pemvo::account::Account account;
  pemvo::account::LoginArgs args{argv[1], "u", "p", "", ""};
  auto r = pemvo::account::account_login(account, args, "probe", {}, pemvo::base::CancelToken());
  if (r) {
    std::printf("ok %s\n", r.value().dump().c_str());
  } else {
    std::printf("error %s\n", r.error().message().c_str());
  }
  return 0;
}
