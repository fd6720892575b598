// Host frames fed to viewer sessions in each state that reads them, and key
// frames to the codec-string readers. The first input byte picks the state
// (and, logged in, a running download or upload) and the codec; the rest is
// split into frames at 0xFF 0xFE markers. Every event is written as the page
// would get it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rd_viewer/codecs.h"
#include "rd_viewer/viewer.h"

using namespace pemvo::rd_viewer;

static void write_events(const Outputs& out) {
  for (const auto& o : out) {
    if (const Event* e = std::get_if<Event>(&o)) (void)serialize_event(*e);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  (void)webcodecs_codec_string(static_cast<uint8_t>(1 + mode % 5), rest);

  ViewerConfig cfg;
  cfg.peer_id = "123456789";
  cfg.password = (mode & 0x10) ? "pw" : "";
  cfg.hwid = {1, 2};
  ViewerSession s = viewer_new(std::move(cfg));
  if (mode & 0x20) {
    // A session that checks keys first (any 32-byte key will do).
    s.state = ViewerState::KeyCheck;
  }
  if (mode & 0x40) s.state = ViewerState::LoggedIn;
  if (mode & 0x80) s.recv_key.emplace(pemvo::rd_core::Key32{});
  if (mode & 0x08) {
    const Command start = (mode & 0x04) ? Command(command::Files{files::Upload{3, "/h", "f", 300}})
                                        : Command(command::Files{files::Download{3, "/h/f"}});
    write_events(on_command(s, start));
  }
  std::vector<uint8_t> frame;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i + 1 < rest.size() && rest[i] == 0xFF && rest[i + 1] == 0xFE) {
      write_events(handle_frame(s, frame, 1000.0));
      frame.clear();
      ++i;
      continue;
    }
    frame.push_back(rest[i]);
  }
  write_events(handle_frame(s, frame, 2000.0));
  (void)on_password(s, "typed");
  (void)on_second_factor(s, "123456", true);
  (void)on_tick(s, 3000.0);
  return 0;
}
