// The session's pure pieces: the TOTP check with the process's last step,
// the back-off after failed passwords, the approval dialog's texts and the
// devices' "not available" defaults.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/encoding.h"
#include "rd_host/identity.h"
#include "rd_host/session.h"

namespace pemvo::rd_host {

// The failure that brings the count to kFreeFailures is the first to cost anything: `over` is then
// 0 and the delay 250 ms. The shift stops at 5 so that a long run of failures can't overflow it,
// and kMaxDelay then cuts the result.
std::chrono::milliseconds LoginGuard::password_delay() const {
  const int over = failures_.load() - kFreeFailures;
  if (over < 0) return std::chrono::milliseconds(0);
  // 250 ms, 500 ms, 1 s, 2 s, then 4 s for every further failure in a row.
  const auto delay = std::chrono::milliseconds(250) * (int64_t{1} << std::min(over, 5));
  return std::min(delay, kMaxDelay);
}

void LoginGuard::password_failed() { failures_.fetch_add(1); }
void LoginGuard::password_passed() { failures_.store(0); }

// Claims a step once across threads. With 100 stored and two logins both bringing 101, one
// exchange succeeds; the other fails, reloads `seen` as 101 and leaves the loop with false. A
// spurious failure of the weak exchange only goes round again.
bool LoginGuard::accept_totp_step(int64_t step) {
  int64_t seen = last_step_.load();
  while (seen < step) {
    if (last_step_.compare_exchange_weak(seen, step)) return true;
  }
  return false;
}

namespace {

// One Unicode scalar from UTF-8 (invalid bytes come back as U+FFFD, one byte).
char32_t next_scalar(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  // A stray continuation byte, or a sequence cut off by the end of the text, uses up one byte, so
  // `i` moves on and the callers' loops end.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    // Only the lead byte is skipped, so the byte that broke the sequence is read again as a start
    // of its own.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Base32 in either case: "MY" is 12 and 24, the bits 01100 11000, which give the byte 0x66 and
// leave two bits that are dropped. Text without digits gives an empty vector, not nullopt, so
// callers test for both.
std::optional<std::vector<uint8_t>> decode_totp_secret(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_scalar(text, i);
    if (unicode_space(c) || c == U'=' || c == U'-') continue;
    uint32_t v;
    if (c >= U'A' && c <= U'Z') {
      v = c - U'A';
    } else if (c >= U'a' && c <= U'z') {
      v = c - U'a';
    } else if (c >= U'2' && c <= U'7') {
      v = 26 + (c - U'2');
    } else {
      return std::nullopt;
    }
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Fewer than 8 bits stay behind, so `acc` never holds more than 12 after the next digit.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

bool check_totp(LoginGuard& guard, std::string_view secret, std::string_view code, int64_t unix_time) {
  auto bytes = decode_totp_secret(secret);
  if (!bytes || bytes->empty()) return false;
  const auto m = totp_check(*bytes, code, std::max<int64_t>(unix_time, 0), guard.last_totp_step());
  if (!m.matched) return false;
  // Two logins with the same code may both match above, where the last step is only read; this
  // call lets one of them through.
  return guard.accept_totp_step(m.step);
}

// The limit counts the scalars kept, not bytes, and dropped ones don't use it up. Invalid bytes
// stay visible as U+FFFD.
std::string sanitize_peer_text(std::string_view text, size_t max_chars) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < max_chars;) {
    const char32_t c = next_scalar(text, i);
    // C0/C1 controls (line breaks would forge extra dialog lines), and the
    // bidirectional embeddings, overrides, isolates and marks, which could
    // make the shown name read differently from what was sent.
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool bidi = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                      (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
    if (control || bidi) continue;
    base::append_utf8(out, static_cast<uint32_t>(c));
    ++count;
  }
  return out;
}

// 7 shows as #0007 and 12345 as #2345.
std::string approval_title(unsigned n) { return fmt::format("pemvo 遠端連線要求 #{:04d}", n % 10000); }

std::string approval_text(const ApprovalRequest& request) {
  const std::string id = sanitize_peer_text(request.controller_id);
  const std::string name = sanitize_peer_text(request.controller_name);
  // Tested after the cleaning, so a name made only of control characters falls back to the id.
  const std::string label = name.empty() ? id : fmt::format("{}（{}）", name, id);
  return fmt::format("{} 想要{}這台電腦。\n\n允許連線嗎？（{} 秒內沒有回應就拒絕）", label,
                     request.file_transfer ? "傳送檔案到" : "遠端控制", 60);
}

namespace {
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

// Wall-clock time, which can jump when the clock is set. `us` holds milliseconds, and a clock
// before 1970 gives 0.
int64_t now_ms() {
  const auto us = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return us < 0 ? 0 : us;
}

}  // namespace pemvo::rd_host
