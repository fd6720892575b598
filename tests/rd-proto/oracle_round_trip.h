// The round trip through both codecs that every oracle test runs: ours to
// bytes read by protoc's code, and protoc's bytes read by ours.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "rd.oracle.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_proto::oracle {

template <class M, class P>
void round_trip(const char* name, Rng rng, int iterations) {
  for (int i = 0; i < iterations; ++i) {
    M m;
    fill(m, rng, 0);
    std::string where;

    // Ours to bytes, read back by protoc's code.
    std::vector<uint8_t> ours = encode_message(m);
    ASSERT_EQ(ours.size(), m.cached_size) << name;
    // Long byte runs are appended straight from their fields; the result is
    // the plain in-place write, also after bytes already in the output.
    std::vector<uint8_t> plain(m.compute_size());
    ASSERT_EQ(m.write_to(plain.data()), plain.data() + plain.size()) << name;
    ASSERT_EQ(ours, plain) << name << " iteration " << i;
    std::vector<uint8_t> after{0xAB, 0xCD};
    encode_message_into(m, after);
    ASSERT_EQ(after.size(), 2 + ours.size()) << name;
    ASSERT_TRUE(std::equal(ours.begin(), ours.end(), after.begin() + 2)) << name;
    P pb;
    ASSERT_TRUE(pb.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << name;
    M back;
    from_pb(pb, back);
    EXPECT_TRUE(same(m, back, where)) << name << " iteration " << i << ": " << where;

    // protoc's code to bytes, read back by ours.
    P pb2;
    to_pb(m, pb2);
    std::string theirs = pb2.SerializeAsString();
    auto decoded = decode_message<M>(
        std::span(reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size()));
    ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error().message();
    where.clear();
    EXPECT_TRUE(same(m, *decoded, where)) << name << " iteration " << i << ": " << where;
  }
}

}  // namespace pemvo::rd_proto::oracle
