// A channel the page created and passed to a command: the program sends it
// messages for as long as it likes. Sends never wait (any thread may send);
// they fail once the page can no longer take messages. A message's `held`
// (a share of a budget) is dropped with its bytes, once the page has taken
// them or the channel has closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pemvo::desktop {

class PageChannel {
 public:
  virtual ~PageChannel() = default;
  using Held = std::shared_ptr<const void>;
  virtual bool send_text(std::string text, Held held = nullptr) = 0;
  // One text message made of `parts` one after the other.
  virtual bool send_text_parts(std::vector<std::string> parts, Held held = nullptr) = 0;
  virtual bool send_binary(std::vector<uint8_t> bytes, Held held = nullptr) = 0;
  // Bytes handed over that the page has not taken yet.
  virtual size_t unsent_bytes() const = 0;
  // Runs `fn` once, on any thread, as soon as at most `bytes` are unsent or
  // the channel has closed (at once when that is so already). One waiter at
  // a time; a later call replaces an earlier one's.
  virtual void when_at_most(size_t bytes, std::function<void()> fn) = 0;
};
using PageChannelPtr = std::shared_ptr<PageChannel>;

}  // namespace pemvo::desktop
