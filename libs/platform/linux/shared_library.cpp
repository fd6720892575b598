/*
 * Looks up symbols in a shared library opened on first use. A missing library or symbol ends the
 * process with status 127, so callers need no null check.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pemvo::platform {

namespace {

[[noreturn]] void missing(const char* what, const char* name) {
  // Reading dlerror clears it, so the text is kept.
  const char* why = dlerror();
  std::fprintf(stderr, "%s: %s %s: %s\n", program_invocation_short_name, what, name,
               why != nullptr ? why : "not found");
  std::_Exit(127);
}

}  // namespace

void* SharedLibrary::symbol(const char* name) {
  std::call_once(opened_, [this] {
    handle_ = dlopen(file_name_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) missing("cannot open shared library", file_name_);
  });
  void* p = dlsym(handle_, name);
  if (p == nullptr) missing("undefined symbol in the shared library", name);
  return p;
}

}  // namespace pemvo::platform
