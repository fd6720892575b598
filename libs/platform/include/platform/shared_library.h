// System libraries that only some commands use (the remote-desktop host's
// X11, sound, encoders and fonts) are opened the first time one of their
// functions is called instead of at program start, so that the commands
// that never touch them do not pay for mapping them.
#pragma once

#include <mutex>

namespace pemvo::platform {

// A library opened by file name on first use and kept open for the rest of
// the process, as the dynamic linker keeps what a program links.
class SharedLibrary {
 public:
  explicit SharedLibrary(const char* file_name) : file_name_(file_name) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of `name`. A missing library or symbol ends the process
  // with a message naming it (exit status 127), as a library missing at
  // start-up would have.
  void* symbol(const char* name);

 private:
  const char* file_name_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

}  // namespace pemvo::platform

// Defines `SharedLibrary& accessor()`, the one instance of the library
// `file_name` in the program.
#define PEMVO_SHARED_LIBRARY(accessor, file_name)        \
  inline ::pemvo::platform::SharedLibrary& accessor() {   \
    static ::pemvo::platform::SharedLibrary library(file_name); \
    return library;                                      \
  }

// The function or variable `name`, declared by its library's header, from
// the library `lib()` returns (a SharedLibrary&); looked up once per use
// site. A source file that includes a library's header may shadow the
// library's names with it, so that calls read as usual:
//   #define xcb_flush PEMVO_LAZY_FUNCTION(xcb_library, xcb_flush)
//   #define xcb_shm_id PEMVO_LAZY_VARIABLE(xcb_shm_library, xcb_shm_id)
#define PEMVO_LAZY_FUNCTION(lib, name)                                                   \
  ([]() -> decltype(&::name) {                                                            \
    static const auto resolved = reinterpret_cast<decltype(&::name)>(lib().symbol(#name)); \
    return resolved;                                                                      \
  }())
#define PEMVO_LAZY_VARIABLE(lib, name) (*PEMVO_LAZY_FUNCTION(lib, name))
