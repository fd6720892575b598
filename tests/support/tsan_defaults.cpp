// Linked into every test program of a ThreadSanitizer build.
//
// Asio's type-erased executors share their target through a reference count
// that is dropped with a release decrement and an acquire fence before the
// delete. ThreadSanitizer does not model standalone fences, so the delete on
// one thread after the last decrement on another is reported as a race
// although the fence orders them. The AddressSanitizer build runs the same
// tests and would see a real use after free of that object.
//
// The sound server's client library and the AV1 encoder are not built for
// the thread checker: their own threads and locks are outside what it sees.
// The encoder's own copies and frees are not watched at all: each one seen
// as a race and then suppressed made dropping an encoder take seconds on a
// loaded machine, longer than the whole stop may.
extern "C" const char* __tsan_default_suppressions() {
  return "race:shared_target_executor\n"
         "race:libpulse\nrace:librav1e\ncalled_from_lib:librav1e.so\n";
}
