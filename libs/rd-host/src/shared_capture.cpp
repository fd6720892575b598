#include "rd_host/shared_capture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "platform/processor.h"

namespace pemvo::rd_host {

using base::Error;
using base::Result;
using platform::CapturedFrame;
using platform::CaptureKind;
using platform::RowSpan;
using platform::ScreenCapturer;

namespace {
class View;
}  // namespace

// The capturer is used by one view at a time, the leader: it waits for a
// change with `mu` released and takes the picture with `mu` held, so views
// copy from `picture` only while nobody writes it.
struct SharedCaptures::Display {
  explicit Display(std::unique_ptr<ScreenCapturer> c) : capturer(std::move(c)) {}

  std::unique_ptr<ScreenCapturer> capturer;
  std::mutex mu;
  std::condition_variable taken;     // a picture was taken or the leader left
  const CapturedFrame* picture = nullptr;  // the capturer's kept picture
  uint64_t serial = 0;               // pictures taken so far
  bool leading = false;              // a view waits on the capturer
  std::vector<int> processors = platform::allowed_processors();
  std::optional<Error> failed;       // the capturer's error; it is done
  std::vector<View*> views;
};

namespace {

class View final : public ScreenCapturer {
 public:
  View(std::shared_ptr<SharedCaptures::Display> d, uint32_t index) : d_(std::move(d)), index_(index) {
    std::lock_guard lk(d_->mu);
    d_->views.push_back(this);
  }
  ~View() override {
    std::lock_guard lk(d_->mu);
    std::erase(d_->views, this);
  }

  CaptureKind kind() const override { return CaptureKind::kChangeReporting; }
  uint32_t display_index() const override { return index_; }

  Result<std::optional<CapturedFrame>> next_frame(std::chrono::milliseconds timeout) override {
    return copy_of_next_kept_frame(timeout);
  }

  Result<const CapturedFrame*> next_kept_frame(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(d_->mu);
    Result<bool> got = await_picture(lk, timeout);
    const CapturedFrame* picture = got.ok() && *got ? take() : nullptr;
    wake_others(lk);
    if (!got.ok()) return std::move(got).error();
    return picture;
  }

  Result<bool> wait_for_change(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(d_->mu);
    Result<bool> got = await_picture(lk, timeout);
    wake_others(lk);
    return got;
  }

 private:
  // Until a picture this view has not seen is there (true) or `timeout`
  // passed (false): leading the capture when no other view does, else
  // waiting for the leader's picture.
  Result<bool> await_picture(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds timeout) {
    // Real time: the condition variable below waits against the steady clock.
    const auto deadline = base::SystemClock::instance().steady_now() + timeout;
    for (;;) {
      if (d_->failed) return *d_->failed;
      if (seen_ < d_->serial) return true;
      if (!d_->leading) {
        PEMVO_TRY(const bool got, lead(lk, deadline));
        if (!got) return false;
        continue;
      }
      waiting_ = true;
      thread_ = platform::current_thread_id();
      const auto woke = d_->taken.wait_until(lk, deadline);
      waiting_ = false;
      if (std::exchange(confined_, false)) {
        platform::set_thread_processors(thread_, d_->processors);
      }
      if (woke == std::cv_status::timeout && d_->leading &&
          !d_->failed && seen_ >= d_->serial) {
        return false;
      }
    }
  }

  // Waits on the capturer for a change until `deadline`, then takes the
  // picture for every view. False when nothing changed in time.
  Result<bool> lead(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point deadline) {
    d_->leading = true;
    lk.unlock();
    const auto left = std::max(deadline - base::SystemClock::instance().steady_now(),
                               std::chrono::steady_clock::duration::zero());
    auto changed = d_->capturer->wait_for_change(
        std::chrono::ceil<std::chrono::milliseconds>(left));
    lk.lock();
    d_->leading = false;
    Result<const CapturedFrame*> got = static_cast<const CapturedFrame*>(nullptr);
    if (!changed.ok()) {
      got = std::move(changed).error();
    } else if (*changed) {
      got = d_->capturer->next_kept_frame(std::chrono::milliseconds(0));
    }
    if (!got.ok()) d_->failed = got.error();
    if (got.ok() && *got != nullptr) publish(**got);
    led_ = true;
    if (!got.ok()) return std::move(got).error();
    return *got != nullptr;
  }

  // After leading, the waiting views learn of the picture or take over the
  // waiting. They are woken only once `mu` is free: woken under it, each
  // would wake a second time when it is released.
  //
  // A thread woken by a running one tends to be queued on the waker's
  // processor behind it (a scheduler that sees idle virtual processors as
  // busy puts it there and leaves it), so the second session would encode
  // only when the first one's processor let it. Before the wake-up each
  // waiting thread may run anywhere but on this one: the scheduler then
  // places it on an idle processor as it wakes, with nothing to move
  // afterwards. It takes back every processor once awake.
  void wake_others(std::unique_lock<std::mutex>& lk) {
    bool woken = false;
    if (std::exchange(led_, false)) {
      // Made only when a view waits: a lone session leads every picture.
      std::optional<std::vector<int>> elsewhere;
      for (View* v : d_->views) {
        if (v == this || !v->waiting_) continue;
        woken = true;
        if (!elsewhere) {
          elsewhere = d_->processors;
          std::erase(*elsewhere, platform::current_processor());
        }
        if (!elsewhere->empty() && !v->confined_) {
          v->confined_ = platform::set_thread_processors(v->thread_, *elsewhere);
        }
      }
    }
    lk.unlock();
    if (woken) d_->taken.notify_all();
  }

  void publish(const CapturedFrame& picture) {
    d_->picture = &picture;
    ++d_->serial;
    for (View* v : d_->views) {
      if (!picture.changed_rows) {
        v->whole_ = true;
      } else if (v->rows_) {
        v->rows_ = RowSpan{std::min(v->rows_->first, picture.changed_rows->first),
                           std::max(v->rows_->end, picture.changed_rows->end)};
      } else {
        v->rows_ = picture.changed_rows;
      }
    }
  }

  // This view's picture brought up to the shared one (`mu` held): the rows
  // changed since its last look, or all of it.
  const CapturedFrame* take() {
    const CapturedFrame& p = *d_->picture;
    const bool same_shape = own_.width == p.width && own_.height == p.height &&
                            own_.bgra == p.bgra && own_.data.size() == p.data.size();
    if (whole_ || !same_shape) {
      own_.data.assign(p.data.begin(), p.data.end());
      own_.changed_rows.reset();
    } else {
      const RowSpan rows = rows_.value_or(RowSpan{});
      const size_t row_bytes = static_cast<size_t>(p.width) * 4;
      if (rows.end > rows.first) {
        std::memcpy(own_.data.data() + rows.first * row_bytes, p.data.data() + rows.first * row_bytes,
                    (rows.end - rows.first) * row_bytes);
      }
      own_.changed_rows = rows;
    }
    own_.width = p.width;
    own_.height = p.height;
    own_.bgra = p.bgra;
    whole_ = false;
    rows_.reset();
    seen_ = d_->serial;
    return &own_;
  }

  std::shared_ptr<SharedCaptures::Display> d_;
  uint32_t index_;
  CapturedFrame own_;
  uint64_t seen_ = 0;
  bool whole_ = true;            // the next look copies every row
  std::optional<RowSpan> rows_;  // rows changed since the last look
  bool led_ = false;             // this call led the capture
  bool waiting_ = false;         // for the leader's picture (`mu`)
  int64_t thread_ = 0;           // the thread that waits
  bool confined_ = false;        // kept off the leader's processor (`mu`)
};

}  // namespace

SharedCaptures::SharedCaptures(Opener open_change) : open_change_(std::move(open_change)) {}

Result<std::unique_ptr<ScreenCapturer>> SharedCaptures::open(uint32_t index) {
  std::lock_guard lk(mu_);
  if (auto d = displays_[index].lock()) {
    std::unique_lock dl(d->mu);
    if (!d->failed) {
      dl.unlock();
      return std::unique_ptr<ScreenCapturer>(new View(std::move(d), index));
    }
  }
  PEMVO_TRY(auto capturer, open_change_(index));
  auto d = std::make_shared<Display>(std::move(capturer));
  displays_[index] = d;
  return std::unique_ptr<ScreenCapturer>(new View(std::move(d), index));
}

}  // namespace pemvo::rd_host
