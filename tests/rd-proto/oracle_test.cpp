#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "oracle_round_trip.h"
#include "test_support/process.h"

namespace pemvo::rd_proto::oracle {
namespace {

// Every message type is checked in oracle_each_message.cpp, compiled once per
// share of the types; the unions get many more draws here.
TEST(Oracle, UnionsRoundTripManyTimes) {
  round_trip<Message, ::pemvo::rd::Message>("Message", Rng(1001), 3000);
  round_trip<RendezvousMessage, ::pemvo::rd::RendezvousMessage>("RendezvousMessage", Rng(1002),
                                                                3000);
}

// Long strings and byte strings anywhere: nested, repeated, in unions and
// among unknown fields.
TEST(Oracle, UnionsWithLongRunsRoundTrip) {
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
  std::string out = test_support::shell_output(cmd, status);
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
      if (!bytes.empty()) {
        EXPECT_FALSE(out.empty());
      }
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
