// Structured logging: an event is a level, a target (module path such as
// `rd_host::session`), a message and named fields.
//
// Usage:
//   PEMVO_INFO("rd_host::session", "已連線", {"peer", peer}, {"rtt_ms", rtt});
//   PEMVO_WARN("pemvo_agent", fmt::format("註冊失敗，{} 秒後重試", secs), {"error", err});
//
// The target must be a string literal (each call site caches its filter
// decision). Arguments, message included, are evaluated only when the event
// is enabled: a disabled event costs one cached lookup and no formatting.
// Field values are formatted with fmt's "{}"; an Error prints its whole
// chain joined by ": ".
//
// Line format, console and file alike:
//   2025-03-01T08:00:00.123456Z  INFO message name=value other=value
// The target is not written. On the console the level and the field names
// are coloured unless NO_COLOR is set to a non-empty value; files never are.
//
// Filter directives come from PEMVO_LOG: comma-separated, each either a
// level (`trace`, `debug`, `info`, `warn`, `error`, `off`; any case) or
// `target=level`. A target matches itself and everything below it on `::`
// boundaries (`rd_host` matches `rd_host::session`, not `rd_hostx`); the
// most specific matching directive wins, and a later directive for the same
// target replaces an earlier one. Empty pieces between commas are ignored.
// A variable that is absent, not UTF-8 or not a valid expression gives
// "info". A value with no directives at all (empty, or only commas and
// blanks) enables ERROR events only.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"

namespace pemvo::base::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

std::string format_error_chain(const Error& e);

// One named field; the value is formatted when the field is built, which the
// macros do only for enabled events.
struct Field {
  std::string_view name;
  std::string value;

  template <typename T>
  Field(std::string_view n, const T& v) : name(n), value(to_text(v)) {}  // NOLINT

 private:
  template <typename T>
  static std::string to_text(const T& v) {
    if constexpr (std::is_same_v<T, Error>) {
      return format_error_chain(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else {
      return fmt::format("{}", v);
    }
  }
};

// Which events pass: the parsed directive list.
class Filter {
 public:
  // No directives: ERROR events only.
  Filter() = default;
  // Parses a directive expression; nullopt when it is not valid.
  static std::optional<Filter> parse(std::string_view expr);
  // The expression in `var` when present, valid UTF-8 and valid; else "info".
  static Filter from_env(const char* var = "PEMVO_LOG");
  static Filter info();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int min_level;       // events at or above pass; 5 = off
  };
  std::vector<Directive> directives_;
};

// Where formatted lines go. `write_line` receives one whole line ending in
// "\n" and must write it as one unit.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::string_view line) = 0;
  virtual bool colour() const { return false; }
};

// Standard output; coloured unless NO_COLOR is non-empty (read once here).
std::shared_ptr<Sink> console_sink();
std::shared_ptr<Sink> console_sink(bool colour);

// Opens `path` for appending (never creating its folder). At this call, a
// file strictly larger than kRotateBytes is first moved to the same name
// with the extension "log.old", replacing an older one; a failed move is
// ignored. Returns an error when the file cannot be opened.
inline constexpr std::uint64_t kRotateBytes = 10'485'760;
Result<std::shared_ptr<Sink>> open_file_sink(const std::filesystem::path& path);
// Same, falling back to the console sink when the file cannot be opened.
std::shared_ptr<Sink> file_sink_or_console(const std::filesystem::path& path);

class Logger {
 public:
  Logger(Filter filter, std::shared_ptr<Sink> sink);
  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  void log(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) const;
  const Filter& filter() const { return filter_; }

 private:
  Filter filter_;
  std::shared_ptr<Sink> sink_;
};

// Formats one line (with the trailing "\n") for the given time in
// microseconds since 1970 UTC.
std::string format_line(std::int64_t unix_micros, Level level, std::string_view message,
                        std::span<const Field> fields, bool colour);

// Installs the process-wide logger. Only the first call succeeds; a second
// one returns an error. Nothing is logged before a logger is installed.
Status install(Filter filter, std::shared_ptr<Sink> sink);
// As install(), but ends the process with "Unable to install global
// subscriber" and the reason when a logger is already installed.
void install_or_die(Filter filter, std::shared_ptr<Sink> sink);

// For tests: while alive, every event goes to this capture instead of the
// installed logger (uncoloured), filtered by `filter`. Captures nest.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Lines without the trailing "\n".
  std::vector<std::string> lines() const;
  // The lines joined with "\n" (each followed by one).
  std::string text() const;
  // True when some line's message-and-fields part contains `needle`.
  bool contains(std::string_view needle) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- machinery behind the macros -------------------------------------------

namespace detail {
// Bumped whenever the active logger changes; call sites compare against it.
extern std::atomic<std::uint32_t> g_generation;

class Callsite {
 public:
  constexpr Callsite(Level level, std::string_view target) : level_(level), target_(target) {}
  bool enabled() {
    const std::uint32_t gen = g_generation.load(std::memory_order_acquire);
    const std::uint32_t c = cache_.load(std::memory_order_relaxed);
    if ((c >> 1) == gen) return (c & 1) != 0;
    return refresh(gen);
  }
  Level level() const { return level_; }
  std::string_view target() const { return target_; }

 private:
  bool refresh(std::uint32_t gen);
  Level level_;
  std::string_view target_;
  // (generation << 1) | enabled; generation 0 never matches (it starts at 1).
  std::atomic<std::uint32_t> cache_{0};
};

void emit(const Callsite& cs, std::string_view message, std::initializer_list<Field> fields);
}  // namespace detail

// Logs through the active logger without a call-site cache (for targets
// only known at run time).
bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

}  // namespace pemvo::base::log

#define PEMVO_LOG_EVENT(level, target, message, ...)                                    \
  do {                                                                                  \
    static ::pemvo::base::log::detail::Callsite pemvo_log_cs_{(level), (target)};       \
    if (pemvo_log_cs_.enabled())                                                        \
      ::pemvo::base::log::detail::emit(pemvo_log_cs_, (message), {__VA_ARGS__});        \
  } while (0)

#define PEMVO_TRACE(target, message, ...) \
  PEMVO_LOG_EVENT(::pemvo::base::log::Level::Trace, target, message, __VA_ARGS__)
#define PEMVO_DEBUG(target, message, ...) \
  PEMVO_LOG_EVENT(::pemvo::base::log::Level::Debug, target, message, __VA_ARGS__)
#define PEMVO_INFO(target, message, ...) \
  PEMVO_LOG_EVENT(::pemvo::base::log::Level::Info, target, message, __VA_ARGS__)
#define PEMVO_WARN(target, message, ...) \
  PEMVO_LOG_EVENT(::pemvo::base::log::Level::Warn, target, message, __VA_ARGS__)
#define PEMVO_ERROR(target, message, ...) \
  PEMVO_LOG_EVENT(::pemvo::base::log::Level::Error, target, message, __VA_ARGS__)
