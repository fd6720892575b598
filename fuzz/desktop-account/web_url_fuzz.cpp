// The management address the user types and the API's answers: neither may
// crash, and an accepted address is always one the parser reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/api.h"
#include "account/web_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = pemvo::account::parse_url(text)) {
    if (url->special && !pemvo::account::parse_url(url->href())) std::abort();
  }
  if (auto base = pemvo::account::check_web_url(text)) {
    if (!pemvo::account::parse_url(base.value())) std::abort();
  }
  (void)pemvo::account::read_api_body(size % 600, text);
  return 0;
}
