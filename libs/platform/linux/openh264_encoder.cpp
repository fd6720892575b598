// H.264 through the openh264 software encoder.
#include <wels/codec_api.h>
#include "lazy_openh264.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/h264_encoder.h"

namespace pemvo::platform {
namespace {

using base::Error;
using base::Result;

// `count` interleaved U, V pairs into two planes. Half a millisecond a
// 1080p picture done byte by byte; a tenth sixteen pairs at a time.
void split_chroma(const uint8_t* uv, uint8_t* u, uint8_t* v, size_t count) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i low = _mm_set1_epi16(0x00ff);
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i),
                     _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
#endif
  for (; i < count; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
}

class OpenH264Encoder final : public H264Encoder {
 public:
  OpenH264Encoder(ISVCEncoder* enc, uint32_t w, uint32_t h, uint32_t fps)
      : enc_(enc), width_(w), height_(h), fps_(std::max(fps, 1u)) {
    u_.resize(size_t{w / 2} * (h / 2));
    v_.resize(u_.size());
  }
  ~OpenH264Encoder() override {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }

  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }

  Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t> nv12,
                                            bool force_key_frame) override {
    const size_t luma = size_t{width_} * height_;
    if (nv12.size() != luma * 3 / 2) return Error("NV12 大小不對");
    // The encoder reads planar chroma; split the interleaved UV rows.
    split_chroma(nv12.data() + luma, u_.data(), v_.data(), u_.size());
    // Times in 100 ns units as a media pipeline stamps them, then whole
    // milliseconds: 0, 33, 66, 99, 133 … at 30 fps.
    const int64_t duration = 10'000'000 / fps_;
    const int64_t pts = static_cast<int64_t>(frame_index_) * duration / 10'000;
    ++frame_index_;

    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(width_);
    pic.iPicHeight = static_cast<int>(height_);
    pic.iStride[0] = static_cast<int>(width_);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(width_ / 2);
    pic.pData[0] = const_cast<uint8_t*>(nv12.data());
    pic.pData[1] = u_.data();
    pic.pData[2] = v_.data();
    pic.uiTimeStamp = pts;
    if (force_key_frame) enc_->ForceIntraFrame(true);
    SFrameBSInfo info{};
    int rv = enc_->EncodeFrame(&pic, &info);
    if (rv != cmResultSuccess) return Error(fmt::format("openh264 EncodeFrame failed ({})", rv));
    std::vector<EncodedPacket> out;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
      return out;
    }
    EncodedPacket packet;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
      packet.data.insert(packet.data.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    if (packet.data.empty()) return out;
    packet.pts = pts;
    packet.key = contains_idr(packet.data);
    out.push_back(std::move(packet));
    return out;
  }

 private:
  ISVCEncoder* enc_;
  uint32_t width_, height_, fps_;
  uint64_t frame_index_ = 0;
  std::vector<uint8_t> u_, v_;
};

}  // namespace

Result<std::unique_ptr<H264Encoder>> h264_open(uint32_t width, uint32_t height, uint32_t fps,
                                               uint32_t kbps) {
  fps = std::max(fps, 1u);
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr) return Error("這台沒有 H.264 編碼器");
  int log_level = WELS_LOG_ERROR;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &log_level);

  SEncParamExt p;
  enc->GetDefaultParams(&p);
  // The camera tuning, not the screen-content one: at 1080p the latter
  // spends some 12 ms on a picture where little changed and 15-20 ms on
  // scrolled text, against 3 and 6-10, and it comes out less sharp at the
  // same target rate, as it leaves much of the rate unused.
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = static_cast<int>(kbps * 1000);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  // Every picture handed in must come out: the caller paces and only
  // submits pictures that changed.
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = fps * 60;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.bPrefixNalAddingCtrl = false;
  // Parameter sets keep their ids, so every key frame repeats the same ones.
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = p.fMaxFrameRate;
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.uiProfileIdc = PRO_BASELINE;
  // Our pictures are BT.601 limited range; without saying so, decoders take
  // high-definition streams for BT.709 and shift every colour.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_SMPTE170M;
  layer.uiTransferCharacteristics = TRC_SMPTE170M;
  layer.uiColorMatrix = CM_SMPTE170M;

  int rv = enc->InitializeExt(&p);
  if (rv != cmResultSuccess) {
    WelsDestroySVCEncoder(enc);
    return Error(fmt::format("openh264 refused {}x{} at {} fps and {} kbps ({})", width, height,
                             fps, kbps, rv));
  }
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return std::unique_ptr<H264Encoder>(new OpenH264Encoder(enc, width, height, fps));
}

}  // namespace pemvo::platform
