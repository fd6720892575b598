/*
 * Connects a session to this machine's devices: sound capture, the X11 clipboard, X11 input and
 * file transfer. local_session_devices builds the factory, and its start methods each return a
 * handle that owns the working object behind it, or an error if the device can't be had. Sessions
 * see only the handle interfaces, so dropping a handle drops what it owns. The clipboard
 * connection is the exception: the factory keeps it and shares it with the watchers it starts. The
 * base class's own start methods report "not available", so a factory may override just the
 * devices it has.
 */
#include "rd_host/session_devices.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/clipboard.h"
#include "platform/input_injector.h"
#include "rd_host/audio.h"
#include "rd_host/clipboard.h"
#include "rd_host/files.h"
#include "rd_host/input.h"

namespace pemvo::rd_host {

namespace {

// All calls work on the one `t_`, so a transfer begun by on_action is carried on by on_response
// and send_blocks. Each handle has its own transfers.
class Files final : public FileHandle {
 public:
  std::vector<rd_proto::Message> on_action(const rd_proto::FileAction& action) override {
    return handle_file_action(t_, action);
  }
  std::vector<rd_proto::Message> on_response(const rd_proto::FileResponse& response) override {
    return receive_file_block(t_, response);
  }
  bool sending() const override { return t_.sending(); }
  std::vector<rd_proto::Message> send_blocks() override { return send_file_blocks(t_); }

 private:
  FileTransfers t_;
};

// Used by both the constructor and set_mapping, so the first mapping and later ones are converted
// alike. The casts are explicit because brace initialization rejects narrowing.
InputMapping input_mapping(const DisplayMapping& m) {
  return {static_cast<int32_t>(m.left), static_cast<int32_t>(m.top), static_cast<int32_t>(m.scale)};
}

class Input final : public InputHandle {
 public:
  Input(std::unique_ptr<platform::InputBackend> backend, const DisplayMapping& m)
      : injector_(std::move(backend), input_mapping(m)) {}
  void set_mapping(const DisplayMapping& m) override { injector_.set_mapping(input_mapping(m)); }
  void mouse(const rd_proto::MouseEvent& event) override { injector_.inject_mouse_event(event); }
  // `stop` is handed down so that typing a long text can be broken off when the session ends.
  void key(const rd_proto::KeyEvent& event, const base::CancelToken& stop) override {
    injector_.inject_key_event(event, stop);
  }

 private:
  InputInjector injector_;
};

class Clipboard final : public ClipboardHandle {
 public:
  explicit Clipboard(std::unique_ptr<ClipboardWatcher> w) : watcher_(std::move(w)) {}
  void apply_remote(const std::string& text) override { watcher_->apply_remote(text); }
  void stop() override { watcher_->stop(); }

 private:
  std::unique_ptr<ClipboardWatcher> watcher_;
};

// Stops and joins the audio thread when dropped.
class Audio final : public DeviceHandle {
 public:
  explicit Audio(base::OwnedThread thread) : thread_(std::move(thread)) {}
  void stop() override { thread_.stop(); }

 private:
  base::OwnedThread thread_;
};

class LocalDevices final : public SessionDevices {
 public:
  // Members are initialized in declaration order, so `display_` must stay declared before
  // `clipboard_`, whose opener copies it. The opener holds its own copy and not `this`, so it does
  // not depend on this object's lifetime.
  LocalDevices(std::string display, std::string sound_server)
      : display_(std::move(display)), sound_server_(std::move(sound_server)),
        clipboard_(std::make_shared<ReopeningClipboard>([d = display_] { return platform::open_x11_clipboard(d); })) {}

  base::Result<std::unique_ptr<DeviceHandle>> start_audio(MessageSink send, MessageSink try_send) override {
    // Starting a thread throws std::system_error when the system has no more to give. It is turned
    // into an error so that a session can go on without sound.
    try {
      auto thread = spawn_audio_thread([s = sound_server_] { return platform::open_sound_loopback(s); },
                                       {std::move(send), std::move(try_send)});
      return std::unique_ptr<DeviceHandle>(new Audio(std::move(thread)));
    } catch (const std::system_error& e) {
      return base::Error(e.what()).context("spawn rd-audio");
    }
  }
  base::Result<std::unique_ptr<ClipboardHandle>> start_clipboard(TextSink sink) override {
    // The display is tried before a watcher is started, so an unreachable clipboard is reported to
    // the caller here.
    if (auto reached = clipboard_->reach(); !reached) return std::move(reached).error();
    return std::unique_ptr<ClipboardHandle>(new Clipboard(ClipboardWatcher::spawn(clipboard_, std::move(sink))));
  }
  // Opens a new X11 input backend for each call, owned by the returned handle, unlike the shared
  // clipboard.
  base::Result<std::unique_ptr<InputHandle>> start_input(const DisplayMapping& mapping) override {
    auto backend = platform::open_x11_input(display_);
    if (!backend) return std::move(backend).error();
    return std::unique_ptr<InputHandle>(new Input(std::move(*backend), mapping));
  }
  base::Result<std::unique_ptr<FileHandle>> start_files() override {
    return std::unique_ptr<FileHandle>(new Files);
  }

 private:
  std::string display_;
  std::string sound_server_;
  std::shared_ptr<ReopeningClipboard> clipboard_;
};

}  // namespace

std::shared_ptr<SessionDevices> local_session_devices(std::string display, std::string sound_server) {
  return std::make_shared<LocalDevices>(std::move(display), std::move(sound_server));
}

// The defaults: no backend.
namespace {
// Puts the device's name in front, for example "clipboard: not available".
base::Error not_available(std::string_view what) { return base::Error(fmt::format("{}: not available", what)); }
}  // namespace

base::Result<std::unique_ptr<DeviceHandle>> SessionDevices::start_audio(MessageSink, MessageSink) {
  return not_available("audio capture");
}
base::Result<std::unique_ptr<ClipboardHandle>> SessionDevices::start_clipboard(TextSink) {
  return not_available("clipboard");
}
base::Result<std::unique_ptr<InputHandle>> SessionDevices::start_input(const DisplayMapping&) {
  return not_available("input injection");
}
base::Result<std::unique_ptr<FileHandle>> SessionDevices::start_files() { return not_available("file transfer"); }

// Wall-clock milliseconds since the clock's epoch, never negative: 1.5 s after it gives 1500, and
// a clock set before it gives 0.
int64_t now_ms(const base::Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace pemvo::rd_host
