// Cross-checks the generated codec against an independent implementation:
// protoc's own C++ code for the same rd.proto, and `protoc --decode_raw`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "rd.oracle.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_proto::oracle {
namespace {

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

TEST(Oracle, EveryMessageRoundTripsBothWays) {
  uint64_t seed = 1;
#define PEMVO_ROUND_TRIP(Ours, Theirs) round_trip<Ours, Theirs>(#Ours, Rng(seed++), 60);
  PEMVO_ORACLE_MESSAGES(PEMVO_ROUND_TRIP)
#undef PEMVO_ROUND_TRIP
}

TEST(Oracle, UnionsRoundTripManyTimes) {
  round_trip<Message, ::pemvo::rd::Message>("Message", Rng(1001), 3000);
  round_trip<RendezvousMessage, ::pemvo::rd::RendezvousMessage>("RendezvousMessage", Rng(1002),
                                                                3000);
}

// Long strings and byte strings anywhere: nested, repeated, in unions and
// among unknown fields.
TEST(Oracle, LongRunsRoundTripBothWays) {
  uint64_t seed = 5001;
#define PEMVO_ROUND_TRIP(Ours, Theirs) \
  round_trip<Ours, Theirs>(#Ours, Rng(seed++).with_long_runs(), 8);
  PEMVO_ORACLE_MESSAGES(PEMVO_ROUND_TRIP)
#undef PEMVO_ROUND_TRIP
  round_trip<Message, ::pemvo::rd::Message>("Message", Rng(6001).with_long_runs(), 300);
  round_trip<RendezvousMessage, ::pemvo::rd::RendezvousMessage>(
      "RendezvousMessage", Rng(6002).with_long_runs(), 300);
}

std::string run_decode_raw(const std::vector<uint8_t>& bytes, int* status) {
  char path[] = "/tmp/rd_proto_raw_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::string cmd = std::string(PEMVO_PROTOC) + " --decode_raw < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  unlink(path);
  return out;
}

TEST(Oracle, DecodeRawReadsOurBytes) {
  Rng rng(77);
  for (int i = 0; i < 20; ++i) {
    Message m;
    fill(m, rng, 0);
    RendezvousMessage r;
    fill(r, rng, 0);
    for (const auto& bytes : {encode_message(m), encode_message(r)}) {
      int status = 0;
      std::string out = run_decode_raw(bytes, &status);
      EXPECT_EQ(status, 0) << out;
      if (!bytes.empty()) EXPECT_FALSE(out.empty());
    }
  }
  // A known shape, field by field.
  VideoFrame v;
  v.display = 1;
  v.mutable_h264s().frames.emplace_back().pts = 5;
  Message m;
  m.set_video_frame(v);
  int status = 0;
  std::string out = run_decode_raw(encode_message(m), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "6 {\n  14: 1\n  10 {\n    1 {\n      3: 5\n    }\n  }\n}\n");
}

}  // namespace
}  // namespace pemvo::rd_proto::oracle
