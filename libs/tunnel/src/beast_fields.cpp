/*
 * Copies headers between Beast's field container and the neutral list, whose names are in lower
 * case.
 */
#include "beast_fields.h"

#include <algorithm>

namespace pemvo::tunnel {

namespace http = boost::beast::http;

HeaderList to_header_list(const http::fields& fields) {
  HeaderList out;
  for (const auto& f : fields) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    out.push_back(HeaderField{std::move(name), std::string(f.value())});
  }
  return out;
}

void fill_fields(http::fields& fields, const HeaderList& headers) {
  // insert() adds where set() would replace, so repeated names such as two "set-cookie" fields all
  // survive in order.
  for (const HeaderField& f : headers) fields.insert(f.name, f.value);
}

}  // namespace pemvo::tunnel
