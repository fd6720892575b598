// Codec strings of frames from our own encoders against what ffprobe reads
// in the same streams.
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/h264_encoder.h"
#include "rd_host/av1_encoder.h"
#include "rd_viewer/codecs.h"
#include "test_support/process.h"
#include "test_support/video.h"

namespace pemvo::rd_viewer {
namespace {

// "key=value" lines of ffprobe's first video stream.
std::map<std::string, std::string> probe(const std::filesystem::path& file) {
  // Asks for bare key=value lines, without section wrappers, so the loop below can split each line
  // at its first equals sign.
  auto r = test_support::run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=codec_name,profile,level", "-of", "default=noprint_wrappers=1",
                                      file.string()});
  std::map<std::string, std::string> out;
  // If ffprobe fails the map is empty, and the caller's check of codec_name then reports it.
  if (!r.ok()) return out;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(CodecProbe, H264StringNamesTheProfileAndLevelFfprobeReads) {
  if (!test_support::have_program("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  auto enc = platform::h264_open(640, 360, 30, 1500);
  // An H.264 encoder may not be available on the machine, which is a reason to skip and not to
  // fail.
  if (!enc.ok()) GTEST_SKIP() << enc.error().report();
  test_support::TempDir dir;
  std::ofstream file(dir / "s.h264", std::ios::binary);
  // Keeps the first key packet only, since the codec string is made from a single picture. The
  // file gets all packets, so ffprobe reads the same stream.
  std::vector<uint8_t> key;
  for (uint32_t n = 0; n < 3; ++n) {
    auto packets = (*enc)->encode(test_support::synthetic_desktop(640, 360, n).nv12(), n == 0);
    ASSERT_TRUE(packets.ok());
    for (const auto& p : *packets) {
      if (p.key && key.empty()) key = p.data;
      file.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
    }
  }
  file.close();
  ASSERT_FALSE(key.empty());
  const std::string codec = webcodecs_codec_string(4, key);
  // "avc1." takes five characters and three bytes in hex take six. In avc1.42C01E, for example, 42
  // is profile 66, C0 the constraint flags and 1E level 30.
  ASSERT_EQ(codec.size(), 11u) << codec;
  const int profile_idc = std::stoi(codec.substr(5, 2), nullptr, 16);
  const int constraints = std::stoi(codec.substr(7, 2), nullptr, 16);
  const int level_idc = std::stoi(codec.substr(9, 2), nullptr, 16);

  auto p = probe(dir / "s.h264");
  ASSERT_EQ(p["codec_name"], "h264");
  // ffprobe prints the level as the same integer that the stream holds, 30 for level 3.0, so no
  // conversion is needed.
  EXPECT_EQ(std::stoi(p["level"]), level_idc);
  const std::map<int, std::string> names = {{66, "Baseline"}, {77, "Main"}, {100, "High"}};
  ASSERT_TRUE(names.count(profile_idc)) << codec;
  std::string name = names.at(profile_idc);
  // Profile 66 covers two names: the bit 0x40 is constraint_set1_flag, and ffprobe calls the
  // stream Constrained Baseline when it is set.
  if (profile_idc == 66 && (constraints & 0x40)) name = "Constrained Baseline";
  EXPECT_EQ(p["profile"], name) << codec;
}

TEST(CodecProbe, Av1FromTheHostEncoderIsMainProfile) {
  if (!test_support::have_program("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  constexpr uint32_t w = 320, h = 192;
  auto enc = rd_host::Av1Encoder::open(w, h, 1500);
  ASSERT_TRUE(enc.ok()) << enc.error().report();
  std::vector<platform::EncodedPacket> packets;
  for (uint32_t n = 0; n < 3; ++n) {
    auto pic = test_support::synthetic_desktop(w, h, n);
    auto out = (*enc)->encode(pic.y, pic.u, pic.v, n == 0);
    ASSERT_TRUE(out.ok());
    for (auto& p : *out) packets.push_back(std::move(p));
  }
  // The encoder may hold pictures back, so the last one is submitted again until the output has
  // caught up. The cap of 50 keeps an encoder that never catches up from hanging the test.
  for (int i = 0; i < 50 && (*enc)->output_lags(); ++i) {
    auto out = (*enc)->resubmit_last();
    ASSERT_TRUE(out.ok());
    for (auto& p : *out) packets.push_back(std::move(p));
  }
  ASSERT_FALSE(packets.empty());
  // The sequence header is read from the first packet below, so that packet has to be a key frame.
  ASSERT_TRUE(packets[0].key);
  // The parts are profile 0, level index 08 in the Main tier, and 8 bits per sample.
  EXPECT_EQ(webcodecs_codec_string(3, packets[0].data), "av01.0.08M.08");
  EXPECT_EQ(av1_seq_profile(packets[0].data), 0);

  test_support::TempDir dir;
  std::vector<test_support::IvfFrame> frames;
  // ffprobe needs a container to find the frame borders, so the packets are wrapped in IVF with
  // their own time stamps.
  for (const auto& p : packets) frames.push_back({p.data, p.pts});
  ASSERT_TRUE(test_support::write_ivf(dir / "s.ivf", w, h, frames).ok());
  auto p = probe(dir / "s.ivf");
  EXPECT_EQ(p["codec_name"], "av1");
  EXPECT_EQ(p["profile"], "Main");
}

}  // namespace
}  // namespace pemvo::rd_viewer
