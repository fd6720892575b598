// Reading the mapped address out of Binding answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "stun/stun.h"

namespace pemvo::stun {
namespace {

// Hex-written Binding answers go through unhex() and parse_stun_response(), and the address found
// is compared as text, with "-" for none. The last test covers the other direction, the request
// bytes. unhex() removes only spaces and drops an odd last digit, so rows can be spaced by field.
std::vector<std::uint8_t> unhex(std::string text) {
  std::erase(text, ' ');
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string parsed(const std::vector<std::uint8_t>& d) {
  auto a = parse_stun_response(d);
  return a ? base::format_socket_address(*a) : "-";
}

// RFC 5769 sections 2.2 and 2.3 (SOFTWARE, XOR-MAPPED-ADDRESS,
// MESSAGE-INTEGRITY, FINGERPRINT).
const char* kRfc5769V4 =
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96";
const char* kRfc5769V6 =
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9 00080014 a382954e 4be67bf1"
    "1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c";

// The IPv6 sample also covers the transaction id, which takes part in the XOR of the longer
// address.
TEST(StunResponse, Rfc5769SamplesGiveTheirMappedAddresses) {
  EXPECT_EQ(parsed(unhex(kRfc5769V4)), "192.0.2.1:32853");
  EXPECT_EQ(parsed(unhex(kRfc5769V6)), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
}

TEST(StunResponse, Table) {
  // The length field stays 0000 although rows append attributes, so the expected addresses also
  // show that parsing goes by the bytes present.
  const std::string head = "0101 0000 2112a442 000102030405060708090a0b";
  // Port: a147 xor 2112 = 8055, or 32853. Address: e112a643 xor 2112a442 = c0000201.
  const std::string v4 = "0020 0008 0001 a147 e112a643";  // 192.0.2.1:32853
  // The odd-length row has 5 value bytes padded to 8, so the next header starts 12 bytes on.
  struct Row {
    const char* name;
    std::string hex;
    const char* want;
  } rows[] = {
      {"header only", head, "-"},
      {"odd-length attribute skipped (4 + 8)", head + "8022 0005 7465737400 000000" + v4, "192.0.2.1:32853"},
      {"IPv6 of length 8 decides before a valid IPv4", head + "0020 0008 0002 a147 e112a643" + v4, "-"},
      {"unknown family", head + "0020 0008 0003 a147 e112a643", "-"},
      {"MAPPED-ADDRESS alone is not used", head + "0001 0008 0001 8055 c0000201", "-"},
      {"attribute runs past the end", head + "0020 0010 0001 a147 e112a643", "-"},
      {"XOR-MAPPED shorter than 8 is skipped", head + "0020 0004 0001 a147" + v4, "192.0.2.1:32853"},
      {"padding leaves no room for another header", head + "8022 0001 74", "-"},
      {"not a success answer", "0111 0000 2112a442 000102030405060708090a0b" + v4, "-"},
      {"cookie not checked here", "0101 0000 deadbeef 000102030405060708090a0b" + v4, "192.0.2.1:32853"},
      {"19 bytes", "0101 0000 2112a442 000102030405060708090a", "-"},
  };
  for (const auto& r : rows) EXPECT_EQ(parsed(unhex(r.hex)), std::string(r.want)) << r.name;
}

TEST(StunRequest, IsTheBareBindingHeader) {
  const TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto req = binding_request(id);
  // Twenty bytes: type 0001, length 0, cookie, then the id unchanged.
  EXPECT_EQ(base::hex_encode(req.data(), req.size()), "000100002112a4420102030405060708090a0b0c");
}

}  // namespace
}  // namespace pemvo::stun
