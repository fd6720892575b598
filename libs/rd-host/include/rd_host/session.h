// One remote-desktop session on an accepted connection: the key exchange,
// the login (password, local approval, TOTP) and the message loop.
//
//   SessionOptions opt;
//   opt.device_name = "office-pc";
//   opt.approver = dialog_approver();        // local Yes/No box
//   host_options.session = session_runner(opt);
//
// Devices (audio, input, clipboard, files) plug in through SessionDevices;
// a missing backend answers "not available" and the session goes on without
// it. Video goes through VideoHooks (display listing and one stream per
// captured display).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "rd_host/host.h"
#include "rd_host/video.h"

// The generated message header is large; the session interface only names
// these types, so its includers that build or read messages include
// rd_proto/rd.h themselves.
namespace pemvo::rd_proto {
class Message;
class MouseEvent;
class KeyEvent;
class FileAction;
class FileResponse;
}  // namespace pemvo::rd_proto

namespace pemvo::rd_host {

// ---- local approval ----

struct ApprovalRequest {
  std::string controller_id;
  std::string controller_name;
  bool file_transfer = false;
};

// An approval in progress. Dropping it closes the box (if still shown) and
// its answer is never used afterwards.
class PendingApproval {
 public:
  virtual ~PendingApproval() = default;
  // The answer once there is one: true only for a Yes within the limit.
  virtual std::optional<bool> answer() = 0;
};

// Starts an approval; `on_answer` is called (from any thread) once the
// answer is there. Never fails: a box that cannot be shown answers false.
using Approver = std::function<std::unique_ptr<PendingApproval>(const ApprovalRequest&,
                                                                std::function<void()> on_answer)>;

// The approver of the product: the platform's Yes/No box, 60 s.
Approver dialog_approver();

// The dialog's texts (title number n in 0..9999).
std::string approval_title(unsigned n);
std::string approval_text(const ApprovalRequest& request);

// ---- state shared by the sessions of one process ----

// The last accepted TOTP step, the gate of the password and code checks and
// the count of connections not logged in yet. One per host process (owned by
// the session runner), shared by its sessions, which may run on several
// threads.
class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 3;
  // The spacing of password checks never exceeds this, so that even with
  // every place taken by a guesser a right password is checked well inside
  // the 30 s login deadline.
  static constexpr std::chrono::milliseconds kMaxDelay{500};
  static constexpr int kMaxNotLoggedIn = 32;

  explicit LoginGuard(int max_not_logged_in = kMaxNotLoggedIn) : max_not_logged_in_(max_not_logged_in) {}

  // The spacing of password and second-factor code checks: zero for the
  // first few checks since the last login that passed, then doubling up to
  // kMaxDelay.
  std::chrono::milliseconds check_delay() const;
  // The process-wide gate: when a password or code check that comes at
  // `now` may run. Checks are spaced by check_delay() one after another
  // however many sessions ask at once, so parallel guessing gains nothing.
  Clock::time_point check_slot(Clock::time_point now);
  // A whole login passed (the password, and the code when one is asked):
  // the checks that follow are free again. A right password alone does not
  // count, or whoever knows it could guess codes at no cost.
  void login_passed();
  // Stores max(last, step); true exactly when the stored value was smaller.
  bool accept_totp_step(int64_t step);
  int64_t last_totp_step() const { return last_step_.load(); }

  // A connection's place among those not logged in yet; given back when
  // dropped or released.
  class Place {
   public:
    Place() = default;
    explicit Place(std::atomic<int>* count) : count_(count) {}
    Place(Place&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        release();
        count_ = std::exchange(o.count_, nullptr);
      }
      return *this;
    }
    ~Place() { release(); }
    void release() {
      if (count_) count_->fetch_sub(1);
      count_ = nullptr;
    }
    explicit operator bool() const { return count_ != nullptr; }

   private:
    std::atomic<int>* count_ = nullptr;
  };
  // A place, or an empty one when all are taken; a refusal is logged at
  // most once a minute.
  Place take_place(Clock::time_point now);

 private:
  std::atomic<int64_t> last_step_{0};
  std::chrono::milliseconds delay_locked() const;
  mutable std::mutex gate_mu_;
  int attempts_ = 0;  // checks asked since the last login that passed
  Clock::time_point next_check_{};
  int max_not_logged_in_;
  std::atomic<int> not_logged_in_{0};
  std::mutex refusal_mu_;
  std::optional<Clock::time_point> last_refusal_log_;
};

// decode_totp_secret: RFC 4648 base32; white space, "=" and "-" skipped;
// lower case accepted; any other character makes it invalid.
std::optional<std::vector<uint8_t>> decode_totp_secret(std::string_view text);
// Decodes the secret, checks `code` at `unix_time` against the guard's last
// step and records an accepted step.
bool check_totp(LoginGuard& guard, std::string_view secret, std::string_view code, int64_t unix_time);

// ---- devices ----

// Where a device thread hands its output to the session (thread safe; false
// once the session is gone).
using MessageSink = std::function<bool(rd_proto::Message)>;
using TextSink = std::function<bool(std::string)>;

// A running device; dropping it stops it (sets its stop flag).
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // Asks the device to end without waiting for it, so that several devices
  // wind down together before each is dropped.
  virtual void stop() {}
};

class ClipboardHandle : public DeviceHandle {
 public:
  // Writes the controller's text to the local clipboard.
  virtual void apply_remote(const std::string& text) = 0;
};

struct DisplayMapping {
  int64_t left = 0, top = 0;
  uint64_t scale = 1;
};

class InputHandle {
 public:
  virtual ~InputHandle() = default;  // releases every held key and button
  virtual void set_mapping(const DisplayMapping& mapping) = 0;
  virtual void mouse(const rd_proto::MouseEvent& event) = 0;
  // Typing stops between characters once `stop` is cancelled.
  virtual void key(const rd_proto::KeyEvent& event, const base::CancelToken& stop) = 0;
};

class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual std::vector<rd_proto::Message> on_action(const rd_proto::FileAction& action) = 0;
  virtual std::vector<rd_proto::Message> on_response(const rd_proto::FileResponse& response) = 0;
  // Whether a send job has an open file (the loop then asks for blocks).
  virtual bool sending() const = 0;
  virtual std::vector<rd_proto::Message> send_blocks() = 0;
};

// The session's device backends. Each start returns the error "not
// available" (or its own) when there is no backend; the session logs it at
// DEBUG and runs without that device.
class SessionDevices {
 public:
  virtual ~SessionDevices() = default;
  // `send` waits while the session's audio queue is full; `try_send` drops
  // the message then (for the frames, which must keep pace with the sound).
  virtual base::Result<std::unique_ptr<DeviceHandle>> start_audio(MessageSink send, MessageSink try_send);
  virtual base::Result<std::unique_ptr<ClipboardHandle>> start_clipboard(TextSink sink);
  virtual base::Result<std::unique_ptr<InputHandle>> start_input(const DisplayMapping& mapping);
  virtual base::Result<std::unique_ptr<FileHandle>> start_files();
};

// ---- video ----

struct VideoHooks {
  // The displays for the chosen codec (empty: no video).
  std::function<std::vector<CaptureDisplay>(VideoCodec)> list;
  // Starts the stream of one display with `flags` (refresh set, stop clear);
  // its packets go to `sink` until the stop flag is set or the sink refuses.
  // The result owns the stream's thread (none for a stream without one).
  // Empty: displays are announced, never captured.
  std::function<base::Result<base::OwnedThread>(uint32_t display, VideoCodec codec,
                                                std::shared_ptr<VideoSettings> settings,
                                                std::shared_ptr<StreamFlags> flags, VideoSink sink)>
      start;
};
// The real capture: list_displays on the X server of $DISPLAY and one
// video thread per display.
VideoHooks default_video_hooks();

// ---- the session ----

struct SessionTiming {
  std::chrono::milliseconds key_exchange{30000};
  std::chrono::milliseconds login{30000};
  std::chrono::milliseconds approval{65000};
  std::chrono::milliseconds second_factor{90000};
  std::chrono::milliseconds probe{3000};
  // A send that makes no progress for this long ends the session.
  std::chrono::milliseconds send_stall{60000};
};

struct SessionOptions {
  std::string device_name;
  Approver approver;  // empty: every approval is refused
  std::shared_ptr<SessionDevices> devices = std::make_shared<SessionDevices>();
  VideoHooks video;  // empty `list`: no displays
  SessionTiming timing;
  std::shared_ptr<LoginGuard> guard = std::make_shared<LoginGuard>();
  // The TOTP check, the probes' stamps and every deadline and wait.
  const base::Clock* clock = &base::SystemClock::instance();
};

// Runs the whole session; the peer label or the error that ended it.
boost::asio::awaitable<base::Result<std::string>> run_session(HostSocket& stream, const Identity& identity,
                                                              const HostKey& key, const SessionOptions& options);

// The hook for HostOptions::session.
SessionRunner session_runner(SessionOptions options);

// TestDelay time: milliseconds since 1970 (0 before it).
int64_t now_ms(const base::Clock& clock);

}  // namespace pemvo::rd_host
