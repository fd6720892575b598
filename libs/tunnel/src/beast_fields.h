// Between Beast's header fields and the ingress's neutral header list.
#pragma once

#include <boost/beast/http/fields.hpp>

#include "tunnel/ingress_rewrite.h"

namespace pemvo::tunnel {

// Names folded to lower case.
HeaderList to_header_list(const boost::beast::http::fields& fields);
void fill_fields(boost::beast::http::fields& fields, const HeaderList& headers);

}  // namespace pemvo::tunnel
