// The per-display capture → convert → encode → hand-over loop.
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/async.h"
#include "base/log.h"
#include "platform/thread_name.h"
#include "rd_host/av1_encoder.h"
#include "rd_host/color.h"
#include "rd_host/shared_capture.h"
#include "rd_host/video.h"
#include "rd_host/worker_pool.h"

namespace pemvo::rd_host {

using base::Error;
using base::Result;
using platform::CaptureKind;
using platform::CapturedFrame;
using platform::ScreenCapturer;
using namespace std::chrono_literals;

// The opener keeps its own copy of `source`, since it runs long after the caller's reference may
// be gone.
std::shared_ptr<SharedCaptures> shared_captures(const platform::ScreenSource& source) {
  return std::make_shared<SharedCaptures>(
      [source](uint32_t index) { return platform::open_change_capturer(source, index); });
}

VideoBackends default_video_backends(const platform::ScreenSource& source,
                                     std::shared_ptr<SharedCaptures> shared) {
  // Without a `shared` from the caller, these backends get one of their own and share captures
  // with no stream built from other backends.
  if (!shared) shared = shared_captures(source);
  VideoBackends b;
  b.list_monitors = [source] { return platform::list_monitors(source); };
  b.open_change = [shared](uint32_t index) { return shared->open(index); };
  b.open_full_copy = [source](uint32_t index) {
    return platform::open_full_copy_capturer(source, index);
  };
  b.open_h264 = [](uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps) {
    return platform::h264_open(w, h, fps, kbps);
  };
  // The clock is taken when the lambda is made: replacing `b.clock` afterwards changes the loop's
  // pace but not the encoder's clock.
  b.open_av1 = [clock = b.clock](uint32_t w, uint32_t h, uint32_t kbps) {
    return Av1Encoder::open(w, h, kbps, *clock);
  };
  return b;
}

// Prefers the change-reporting capturer. An index past the listed monitors, or a failed listing,
// goes straight to the full copy without trying it.
std::unique_ptr<ScreenCapturer> open_capturer(const VideoBackends& backends, uint32_t index) {
  auto monitors = backends.list_monitors();
  if (!monitors.ok() || index >= monitors->size()) return backends.open_full_copy(index);
  auto change = backends.open_change(index);
  if (change.ok()) return std::move(change).value();
  PEMVO_INFO("rd_host::video", "DXGI 擷取不能用，改用 GDI", {"error", change.error()});
  return backends.open_full_copy(index);
}

namespace {

// build_encoder fills one of the two pointers; width and height are the encoded size, not the
// display's.
struct Encoder {
  std::unique_ptr<platform::H264Encoder> h264;
  std::unique_ptr<Av1Encoder> av1;
  uint32_t width = 0, height = 0;
  bool present() const { return h264 || av1; }
  bool av1_lags() const { return av1 && av1->output_lags(); }
};

Result<Encoder> build_encoder(const VideoStream& s, EncodedSize size) {
  Encoder enc;
  enc.width = size.width;
  enc.height = size.height;
  // Rate, quality and share are read once per build, so a new value reaches the encoder only when
  // the loop builds another.
  const VideoSettings& st = *s.settings;
  if (s.codec == VideoCodec::H264) {
    const uint32_t kbps = h264_kbps(size.width, size.height, st.quality.load(), st.share.load());
    auto h = s.backends.open_h264(size.width, size.height, st.fps.load(), kbps);
    if (h.ok()) {
      enc.h264 = std::move(h).value();
      return enc;
    }
    PEMVO_WARN("rd_host::video", "H.264 編碼器建不起來，改用 AV1", {"error", h.error()});
  }
  // The AV1 path has its own bitrate formula, so the H.264 figure isn't carried over when falling
  // back.
  const uint32_t kbps = av1_kbps(st.quality.load(), st.share.load());
  PEMVO_TRY(enc.av1, s.backends.open_av1(size.width, size.height, kbps));
  return enc;
}

}  // namespace

// Ends without error when stopped or when the sink refuses a packet, and with an error when an
// encoder can't be built or fails. Capture failures don't end it: the capturer is replaced and the
// loop goes on.
Result<void> video_loop(const VideoStream& s, const base::CancelToken& stop) {
  const auto sleep = [&](std::chrono::steady_clock::duration d) {
    if (s.backends.sleep) {
      s.backends.sleep(d);
    } else {
      stop.wait_for(d);
    }
  };
  VideoSettings& settings = *s.settings;
  StreamFlags& flags = *s.flags;
  uint32_t built_counter = settings.counter.load();
  std::unique_ptr<ScreenCapturer> capturer = open_capturer(s.backends, s.display);
  WorkerPool pool;
  Encoder encoder;
  std::vector<uint8_t> nv12;
  // nv12 holds the previous picture of this capturer, so a change-reporting
  // capturer's changed rows are all that needs converting.
  bool nv12_fresh = false;
  std::optional<CapturedFrame> copied;  // the full-copy capturer's picture
  const CapturedFrame* last = nullptr;  // `copied` or one the capturer keeps
  std::optional<uint64_t> last_hash;
  uint32_t failures = 0;
  // The pace is kept from capture to capture rather than from the start of
  // each pass, so a change found when the last capture is a period old is
  // taken at once and time lost waking up is made good.
  auto due = s.backends.clock->steady_now();

  for (;;) {
    if (flags.stop.load() || stop.is_cancelled()) return {};
    const auto t0 = s.backends.clock->steady_now();
    // Read again on each pass, so the pace follows a new rate without an encoder rebuild.
    const uint32_t period = frame_period_ms(settings.fps.load());

    // There is a single X desktop, so the thread never has to follow
    // another input desktop before capturing.
    bool changed = false;
    bool captured = false;
    auto taken = t0;
    if (capturer->kind() == CaptureKind::kChangeReporting) {
      auto got = capturer->next_kept_frame(std::chrono::milliseconds(period));
      taken = s.backends.clock->steady_now();
      if (!got.ok()) {
        PEMVO_WARN("rd_host::video", "DXGI 擷取失敗，改用 GDI", {"error", got.error()});
        last = nullptr;  // it died with its capturer
        nv12_fresh = false;
        // `last` had to be cleared first: it points into the capturer destroyed by this
        // assignment.
        capturer = s.backends.open_full_copy(s.display);
        continue;
      }
      failures = 0;
      if (*got != nullptr) {
        last = *got;
        changed = true;
        captured = true;
      } else if (!last) {
        // There is no picture yet to encode. Once there is one, a pass without a change goes on
        // with it, so a key frame request is met on a still screen.
        continue;
      }
    } else {
      auto got = capturer->next_frame(std::chrono::milliseconds(period));
      taken = s.backends.clock->steady_now();
      if (!got.ok() || !got->has_value()) {
        // With 500 ms slept per failure, this warns on the 1st, 31st and 61st failure in a row, at
        // least 15 s apart.
        if (failures % 30 == 0) {
          const Error err = got.ok() ? Error("沒有畫面") : got.error();
          PEMVO_WARN("rd_host::video", "桌面暫時不能擷取，等待桌面切換完成", {"error", err});
        }
        if (failures != std::numeric_limits<uint32_t>::max()) ++failures;
        sleep(500ms);
        last = nullptr;
        nv12_fresh = false;
        capturer = open_capturer(s.backends, s.display);
        // The picture after the gap may hash the same as the last one; the refresh gets it encoded
        // anyway.
        flags.refresh.store(true);
        continue;
      }
      failures = 0;
      captured = true;
      // A full copy doesn't say what changed, so equal hashes stand for an unchanged picture.
      const uint64_t hash = frame_sample_hash((*got)->data);
      changed = !last_hash || *last_hash != hash;
      last_hash = hash;
      copied = std::move(**got);
      last = &*copied;
    }

    const EncodedSize size = encoded_size(last->width, last->height, s.codec);
    if (!encoder.present() || encoder.width != size.width || encoder.height != size.height ||
        settings.counter.load() != built_counter) {
      // Stored before the settings are read, so a change made during the build is noticed on the
      // next pass.
      built_counter = settings.counter.load();
      PEMVO_TRY(encoder, build_encoder(s, size));
      // A new encoder has no earlier picture to build on, so it starts with a key frame even when
      // the screen is still.
      flags.refresh.store(true);
    }

    // Reads and clears in one step: a request that arrives after this stays set for the next pass.
    const bool key = flags.refresh.exchange(false);
    std::vector<EncodedPacket> packets;
    if (key || changed) {
      if (encoder.h264) {
        // Changed rows are enough only on top of the previous picture. A key frame without a
        // change, or a picture without row information, is converted whole.
        if (changed && nv12_fresh && last->changed_rows) {
          update_nv12_into(*last, size.scale, size.width, size.height, *last->changed_rows, &pool,
                           nv12);
        } else {
          to_nv12_into(*last, size.scale, size.width, size.height, &pool, nv12);
        }
        nv12_fresh = true;
        PEMVO_TRY(packets, encoder.h264->encode(nv12, key));
      } else {
        // This path leaves `nv12` untouched, so it no longer matches the previous picture.
        nv12_fresh = false;
        I420 p = to_i420(*last, size.scale, size.width, size.height);
        PEMVO_TRY(packets, encoder.av1->encode(p.y, p.u, p.v, key));
      }
    } else if (encoder.av1_lags()) {
      // With nothing new to encode, the last picture is sent again so that the encoder's delayed
      // output isn't left waiting for the next change.
      PEMVO_TRY(packets, encoder.av1->resubmit_last());
    }

    for (auto& p : packets) {
      if (!s.sink(std::move(p), stop)) return {};
    }

    // Passes without a capture leave `due` where it was, so a change after a still period isn't
    // held back.
    if (captured) due = next_capture_due(due, taken, std::chrono::milliseconds(period));
    // While AV1 output lags, the wait ends 5 ms after the pass began instead of at the next
    // capture time.
    const auto until = encoder.av1_lags() ? t0 + 5ms : due;
    const auto now = s.backends.clock->steady_now();
    if (now < until) sleep(until - now);
  }
}

// The sink owns the sender, so clearing the sink also lets go of the sender.
VideoSink video_sink_into(base::ThreadSender<EncodedPacket> bridge) {
  return [bridge = std::move(bridge)](EncodedPacket packet, const base::CancelToken& stop) mutable {
    return bridge.push(std::move(packet), stop);
  };
}

// The stream moves into the thread. A thread that can't be started comes back as an error, not an
// exception.
Result<base::OwnedThread> spawn_video_thread(VideoStream stream) {
  try {
    return base::OwnedThread([s = std::move(stream)](const base::CancelToken& stop) mutable {
      platform::set_current_thread_name("rd-video");
      auto r = video_loop(s, stop);
      if (!r.ok()) PEMVO_WARN("rd_host::video", "畫面擷取／編碼停了", {"error", r.error()});
      s.sink = nullptr;  // the receiver sees the end now
    });
  } catch (const std::system_error& e) {
    return Error(e.what()).context("spawn rd-video");
  }
}

}  // namespace pemvo::rd_host
