// Loopback capture from the monitor source of the default sink.
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>
#include "lazy_pulse.h"

#include <atomic>
#include <thread>
#include <vector>

#include "platform/audio_loopback.h"

namespace pemvo::platform {

namespace {

// Filled in by the callbacks nested in query_default_sink and watched by its loop, which runs
// until done or failed is set. An empty monitor also serves as the sign that no usable sink was
// reported.
struct SinkQuery {
  bool done = false;
  bool failed = false;
  std::string default_sink;
  std::string monitor;
  pa_sample_spec spec{};
};

// Asks the server for the default sink's monitor source and sample format.
base::Result<SinkQuery> query_default_sink(const std::string& server) {
  // The loop is private to this call and turned by hand, so the callbacks run on this thread,
  // inside pa_mainloop_iterate. That is why they can write to q on the stack without a lock.
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "pemvo");
  SinkQuery q;
  // The context works through the loop's API, so the loop has to be freed last.
  auto cleanup = [&] {
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_mainloop_free(loop);
  };
  if (pa_context_connect(ctx, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    std::string err = pa_strerror(pa_context_errno(ctx));
    cleanup();
    return base::Error("沒有系統播放裝置: " + err);
  }
  int stage = 0;  // 0 connecting, 1 server info asked, 2 sink info asked
  while (!q.done && !q.failed) {
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) {
      q.failed = true;
      break;
    }
    const auto state = pa_context_get_state(ctx);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      q.failed = true;
    } else if (state == PA_CONTEXT_READY && stage == 0) {
      // The context stays READY on later rounds; moving the stage on keeps the request from being
      // sent again each time.
      stage = 1;
      pa_operation_unref(pa_context_get_server_info(
          ctx,
          [](pa_context* c, const pa_server_info* info, void* user) {
            auto* q = static_cast<SinkQuery*>(user);
            if (!info || !info->default_sink_name) {
              q->failed = true;
              return;
            }
            // Copied because the server info is valid only while the callback runs.
            q->default_sink = info->default_sink_name;
            pa_operation_unref(pa_context_get_sink_info_by_name(
                c, info->default_sink_name,
                [](pa_context*, const pa_sink_info* sink, int eol, void* user) {
                  auto* q = static_cast<SinkQuery*>(user);
                  // The callback comes once with the sink and a last time with eol set, negative
                  // on an error. Only that last call ends the query, and it fails if no monitor
                  // was stored before it.
                  if (eol) {
                    if (q->monitor.empty()) q->failed = true;
                    q->done = !q->failed;
                    return;
                  }
                  if (sink && sink->monitor_source_name) {
                    q->monitor = sink->monitor_source_name;
                    q->spec = sink->sample_spec;
                  }
                },
                q));
          },
          &q));
    }
  }
  // Read before cleanup, which releases the context that holds the error.
  std::string err = pa_strerror(pa_context_errno(ctx));
  cleanup();
  if (q.failed) return base::Error("沒有系統播放裝置: " + err);
  return q;
}

class PulseLoopback final : public AudioLoopback {
 public:
  PulseLoopback(pa_simple* s, AudioDeviceFormat f) : s_(s), format_(f) {}
  ~PulseLoopback() override {
    // The flag is looked at between reads, so the join waits for the read in progress. The stream
    // is freed only after the join because the thread still reads from it.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    pa_simple_free(s_);
  }
  const AudioDeviceFormat& format() const override { return format_; }

  base::Status start(std::function<void(std::span<const uint8_t>)> on_buffer,
                     std::function<void(const std::string&)> on_error) override {
    const size_t bytes_per_sample = format_.sample == SampleFormat::I16 ? 2 : 4;
    // 10 ms per read.
    const size_t chunk = std::max<size_t>(1, format_.rate / 100) * format_.channels * bytes_per_sample;
    // Both callbacks run on this thread. A failed read calls on_error once and ends the thread.
    thread_ = std::thread([this, chunk, on_buffer = std::move(on_buffer), on_error = std::move(on_error)] {
      std::vector<uint8_t> buffer(chunk);
      while (!stop_.load()) {
        int err = 0;
        if (pa_simple_read(s_, buffer.data(), buffer.size(), &err) < 0) {
          on_error(pa_strerror(err));
          return;
        }
        // The same buffer is filled again by the next read, so a callback that needs the bytes
        // later must copy them.
        on_buffer(buffer);
      }
    });
    return {};
  }

 private:
  pa_simple* s_;
  AudioDeviceFormat format_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<AudioLoopback>> open_sound_loopback(const std::string& server) {
  auto q = query_default_sink(server);
  if (!q) return std::move(q).error();
  AudioDeviceFormat f;
  f.rate = q->spec.rate;
  f.channels = q->spec.channels;
  // NE means the machine's own byte order; samples stored the other way round are refused, not
  // swapped.
  if (q->spec.format == PA_SAMPLE_S16NE) {
    f.sample = SampleFormat::I16;
  } else if (q->spec.format == PA_SAMPLE_FLOAT32NE) {
    f.sample = SampleFormat::F32;
  } else {
    return base::Error("不支援的系統聲音樣本格式");
  }
  if (f.rate < 8000 || f.rate > 192000 || f.channels < 1 || f.channels > 8) {
    return base::Error("不支援的音訊格式");
  }
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // The server is asked for 10 ms fragments to match the reads in start; its default may be far
  // larger and would add delay. maxlength of -1 leaves that limit to the server.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &q->spec));
  int err = 0;
  pa_simple* s = pa_simple_new(server.empty() ? nullptr : server.c_str(), "pemvo", PA_STREAM_RECORD,
                               q->monitor.c_str(), "rd-audio", &q->spec, nullptr, &attr, &err);
  if (!s) return base::Error(std::string("開不了系統聲音的擷取串流: ") + pa_strerror(err));
  return std::unique_ptr<AudioLoopback>(new PulseLoopback(s, f));
}

}  // namespace pemvo::platform
