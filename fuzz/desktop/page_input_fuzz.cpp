// What the page and the files hand the program: settings files, session
// inputs and the arguments of IPC calls. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/settings.h"
#include "main/dispatcher.h"
#include "main/sessions.h"

using namespace pemvo::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto s = parse_settings_file(text);
      if (s.ok()) {
        // What is written back reads the same.
        auto again = parse_settings_file(settings_to_pretty_json(*s));
        if (!again.ok() || !(*again == *s)) __builtin_trap();
      }
      break;
    }
    case 1:
      (void)read_session_input(text);
      break;
    case 2: {
      // Commands that touch no files, windows or sessions.
      IpcServices services;
      Downloads downloads;
      services.downloads = &downloads;
      for (const char* command : {"file_write", "file_finish", "rd_close_unknown", "file_cancel"}) {
        dispatch(services, command, text, [](IpcReply) {});
      }
      break;
    }
  }
  return 0;
}
