#include "rd_host/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pemvo::rd_host {
namespace {

// Records what would be typed; cancels `stop` once `limit` characters went.
struct TypingBackend : platform::InputBackend {
  std::vector<std::string>* typed;
  base::CancelToken stop;
  size_t limit;
  void move_to(int32_t, int32_t) override {}
  void button(int, bool) override {}
  void wheel(int32_t, int32_t) override {}
  void scan_code(uint32_t, bool) override {}
  void virtual_key(uint16_t, bool) override {}
  void text(std::string_view utf8) override {
    typed->emplace_back(utf8);
    if (typed->size() == limit) stop.cancel();
  }
  void sync_lock(uint16_t, bool) override {}
  bool lock_on(uint16_t) override { return false; }
  void secure_attention() override {}
  void lock_workstation() override {}
};

// Text goes to the backend one character at a time (several bytes or a
// surrogate pair make one), and nothing more is typed once `stop` is
// cancelled.
TEST(InputInjector, TypesCharacterByCharacterAndStopsWhenTold) {
  struct Case {
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {100, {"a", "é", "漢", "😀", "b"}},
      {3, {"a", "é", "漢"}},
      {1, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<std::string> typed;
    base::CancelToken stop;
    auto backend = std::make_unique<TypingBackend>();
    backend->typed = &typed;
    backend->stop = stop;
    backend->limit = c.limit;
    InputInjector injector(std::move(backend), InputMapping{});
    rd_proto::KeyEvent event;
    event.press = true;
    event.set_seq("aé漢😀b");
    injector.inject_key_event(event, stop);
    EXPECT_EQ(typed, c.want);
  }
}

}  // namespace
}  // namespace pemvo::rd_host
