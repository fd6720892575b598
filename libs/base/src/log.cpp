/*
 * Filters log events, formats them as single text lines and hands them to a sink. One process-wide
 * state holds the installed logger and a stack of captures, and the innermost capture replaces the
 * installed logger while it lives. Whenever that state changes, a generation number moves on so
 * that answers cached at call sites can be told from current ones. Text that may come from outside
 * is escaped before it reaches a sink.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/unicode.h"

namespace pemvo::base::log {

namespace {

// Lies one above the number for error, so the >= test in Filter::enabled lets nothing through. The
// numbers in parse_level are compared there with the cast Level and must keep the same order.
constexpr int kOff = 5;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, so the result does not depend on the locale. Blanks are not removed
// here; Filter::parse trims first.
std::optional<int> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

// A target is one or more identifiers joined by "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '-'))
      ++i;
    // An empty identifier fails here, which rejects a leading or trailing "::" as well as
    // "a::::b".
    if (i == start) return false;
    if (i == t.size()) return true;
    if (t.substr(i, 2) != "::") return false;
    i += 2;
  }
}

// `prefix` matches `target` when equal or when `target` continues with "::".
bool target_matches(std::string_view prefix, std::string_view target) {
  // A directive without a target is stored with an empty one and applies everywhere.
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  // "net" matches "net" and "net::tcp" but not "network".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Loops because write(2) may accept only part of the data; each round drops what was taken.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same data is tried
      // again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log write
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(bool colour) : colour_(colour) {}
  void write_line(std::string_view line) override {
    // Through stdio so lines keep their order with the program's own output.
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed per line so that output shows at once and is not lost in the buffer if the process
    // aborts.
    std::fflush(stdout);
  }
  bool colour() const override { return colour_; }

 private:
  bool colour_;
  std::mutex mu_;
};

class FileSink final : public Sink {
 public:
  // Takes ownership of the descriptor: the destructor closes it, so the caller must not.
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  void write_line(std::string_view line) override {
    // One write(2) per line on an O_APPEND descriptor: other processes
    // appending to the same file never split our lines.
    std::lock_guard lk(mu_);
    write_all(fd_, line);
  }

 private:
  int fd_;
  std::mutex mu_;
};

// mu guards both members below, and code that changes them takes the lock directly.
struct Active {
  std::mutex mu;
  std::shared_ptr<const Logger> installed;
  std::vector<std::shared_ptr<const Logger>> overrides;  // captures, innermost last

  // Returns a shared_ptr copy, so the logger stays alive for the caller even if its Capture ends
  // right after the lock is released.
  std::shared_ptr<const Logger> current() {
    std::lock_guard lk(mu);
    if (!overrides.empty()) return overrides.back();
    return installed;
  }
};

// The one process-wide logging state.
Active& active() {
  // Built on first use, so logging also works from the initialisers of other static objects.
  static Active a;
  return a;
}

// Call this after the logging state has changed, not before: a call site that sees the new number
// must also find the new state.
void bump_generation() {
  auto g = detail::g_generation.load();
  // Keep clear of 0 (the "never looked" cache value) and of overflow into the
  // enabled bit.
  std::uint32_t next = (g + 1) & 0x7FFFFFFFu;
  // From 0x7FFFFFFF the masked sum is 0, which is skipped in favour of 1.
  if (next == 0) next = 1;
  detail::g_generation.store(next, std::memory_order_release);
}

}  // namespace

// Labels are padded to five characters so that messages line up; Capture::contains relies on this
// width.
std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

std::string format_error_chain(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

// Reads a comma-separated list such as "info,net=debug,net::tcp=off". One malformed piece rejects
// the whole expression, while blank pieces are skipped, so an empty expression gives a filter
// without directives.
std::optional<Filter> Filter::parse(std::string_view expr) {
  Filter f;
  size_t pos = 0;
  while (pos <= expr.size()) {
    size_t comma = expr.find(',', pos);
    std::string_view piece = trim(expr.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Without a further comma, pos moves past the end and stops the loop.
    pos = comma == std::string_view::npos ? expr.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string target;
    std::optional<int> level;
    // A bare level leaves the target empty and so sets the default for all targets.
    if (eq == std::string_view::npos) {
      level = parse_level(piece);
    } else {
      std::string_view t = trim(piece.substr(0, eq));
      if (!valid_target(t)) return std::nullopt;
      target = std::string(t);
      level = parse_level(trim(piece.substr(eq + 1)));
    }
    if (!level) return std::nullopt;
    // A later directive for the same target replaces the earlier one.
    std::erase_if(f.directives_, [&](const Directive& d) { return d.target == target; });
    f.directives_.push_back({std::move(target), *level});
  }
  return f;
}

// The dereference is sound because this fixed expression always parses.
Filter Filter::info() { return *parse("info"); }

// An unset variable, invalid UTF-8 and a malformed expression all fall back to info. A variable
// that is set but blank does not: it parses to a filter without directives.
Filter Filter::from_env(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr || !is_valid_utf8(v)) return info();
  auto f = parse(v);
  return f ? std::move(*f) : info();
}

// The longest matching target wins, whatever the order of the directives. With "info,net=warn",
// the target "net::tcp" matches both the empty target and "net"; the latter is longer, so info
// events are dropped there.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    if (best == nullptr || d.target.size() > best->target.size()) best = &d;
  }
  // With no matching directive, only errors pass.
  const int min = best ? best->min_level : static_cast<int>(Level::Error);
  return static_cast<int>(level) >= min;
}

std::shared_ptr<Sink> console_sink(bool colour) { return std::make_shared<ConsoleSink>(colour); }

std::shared_ptr<Sink> console_sink() {
  // Any non-empty value turns colour off, even "0".
  const char* nc = std::getenv("NO_COLOR");
  return console_sink(nc == nullptr || nc[0] == '\0');
}

// Size is checked only here, so a file can grow past the limit while it stays open. A failing
// stat, as for a file that does not exist yet, just skips the rotation.
Result<std::shared_ptr<Sink>> open_file_sink(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRotateBytes) {
    std::filesystem::path old = path;
    // For app.log this gives app.log.old; the rename replaces an older file of that name, so one
    // previous log is kept.
    old.replace_extension(".log.old");
    (void)::rename(path.c_str(), old.c_str());  // failure: keep appending to the big file
  }
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::from_errno(errno).context(fmt::format("open log file {}", path.string()));
  return std::shared_ptr<Sink>(std::make_shared<FileSink>(fd));
}

// Falls back to the console so that logging still works; the reason for the failed open is
// dropped.
std::shared_ptr<Sink> file_sink_or_console(const std::filesystem::path& path) {
  auto r = open_file_sink(path);
  if (r) return std::move(r).value();
  return console_sink();
}

namespace {

bool plain_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return true;
}

// Appends `text` so that it stays on one line and cannot drive a terminal:
// characters is_control_or_bidi() names become \n, \r, \t or \u{hex}, and
// a byte that is not part of a well-formed UTF-8 character becomes \x{hex}
// (a lone 0x9B is a terminal's CSI). Everything else is copied unchanged.
void append_escaped(std::string& out, std::string_view text) {
  // Common case: nothing to escape, so the decoding loop is skipped.
  if (plain_ascii(text)) {
    out += text;
    return;
  }
  for (size_t i = 0; i < text.size();) {
    const auto d = decode_utf8(text, i);
    if (!d) {
      // Doubled braces print literal ones, so the byte 0x9B gives \x{9b}. Moving on by a single
      // byte lets decoding pick up again at the next valid character.
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t c = d->scalar;
    if (!is_control_or_bidi(c)) {
      out += text.substr(i, d->length);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
    i += d->length;
  }
}

}  // namespace

std::string format_line(std::int64_t unix_micros, Level level, std::string_view message,
                        std::span<const Field> fields, bool colour) {
  std::int64_t secs = unix_micros / 1'000'000;
  std::int64_t micros = unix_micros % 1'000'000;
  // Division rounds towards zero, so times before 1970 need a borrow: -1 gives 0 seconds and -1
  // micros, which becomes -1 seconds and 999999 micros.
  if (micros < 0) {
    micros += 1'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out;
  out.reserve(64 + message.size() + fields.size() * 24);
  // This prefix is 28 characters for a four-digit year, a width that Capture::contains counts on.
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (colour) {
    out += level_colour(level);
    out += level_label(level);
    out += "\x1b[0m";
  } else {
    out += level_label(level);
  }
  out += ' ';
  // The message and the field values may hold what a peer sent.
  append_escaped(out, message);
  for (const auto& f : fields) {
    out += ' ';
    if (colour) {
      out += "\x1b[3m";
      out += f.name;
      out += "\x1b[0m";
    } else {
      out += f.name;
    }
    out += '=';
    append_escaped(out, f.value);
  }
  out += '\n';
  return out;
}

Logger::Logger(Filter filter, std::shared_ptr<Sink> sink) : filter_(std::move(filter)), sink_(std::move(sink)) {}

// Does not consult the filter; callers check enabled() first. Without a sink the event is dropped.
void Logger::log(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) const {
  if (!sink_) return;
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  sink_->write_line(format_line(now.time_since_epoch().count(), level, message, fields, sink_->colour()));
}

// Succeeds once per process. A later call returns an error and leaves the first logger in place.
// Live captures still take precedence over the logger installed here.
Status install(Filter filter, std::shared_ptr<Sink> sink) {
  auto logger = std::make_shared<const Logger>(std::move(filter), std::move(sink));
  {
    auto& a = active();
    std::lock_guard lk(a.mu);
    if (a.installed) return Error("a global logger is already installed");
    a.installed = std::move(logger);
  }
  bump_generation();
  return {};
}

void install_or_die(Filter filter, std::shared_ptr<Sink> sink) {
  auto st = install(std::move(filter), std::move(sink));
  if (!st) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", st.error().message().c_str());
    std::abort();
  }
}

bool enabled(Level level, std::string_view target) {
  auto l = active().current();
  return l && l->enabled(level, target);
}

// Takes one snapshot of the logger for both the check and the write, so a change in between cannot
// mix two loggers.
void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto l = active().current();
  if (l && l->enabled(level, target)) l->log(level, target, message, std::span(fields.begin(), fields.size()));
}

namespace detail {
// Starts at 1 because 0 marks a call site that has never looked.
std::atomic<std::uint32_t> g_generation{1};

bool Callsite::refresh(std::uint32_t gen) {
  const bool on = log::enabled(level_, target_);
  // The low bit holds the answer and the rest the generation: 3 with logging on is stored as 7.
  // The number is the one passed in, so a bump during the lookup leaves this entry marked with the
  // older generation.
  cache_.store((gen << 1) | (on ? 1u : 0u), std::memory_order_relaxed);
  return on;
}

void emit(const Callsite& cs, std::string_view message, std::initializer_list<Field> fields) {
  auto l = active().current();
  // The logger may have changed since the call site looked; ask again.
  if (l && l->enabled(cs.level(), cs.target()))
    l->log(cs.level(), cs.target(), message, std::span(fields.begin(), fields.size()));
}
}  // namespace detail

// ---- capture ----------------------------------------------------------------

namespace {
class CaptureSink final : public Sink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lk(mu);
    // The newline is removed so that each entry is just the line; text() adds it back.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};
}  // namespace

struct Capture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<const Logger> logger;
};

// From here until destruction, log lines of all threads go to this capture instead of the
// installed logger, unless a newer capture takes over. A filter that does not parse becomes info.
Capture::Capture(std::string_view filter) : impl_(std::make_shared<Impl>()) {
  auto f = Filter::parse(filter);
  impl_->logger = std::make_shared<const Logger>(f ? std::move(*f) : Filter::info(), impl_->sink);
  {
    auto& a = active();
    std::lock_guard lk(a.mu);
    a.overrides.push_back(impl_->logger);
  }
  bump_generation();
}

Capture::~Capture() {
  {
    auto& a = active();
    std::lock_guard lk(a.mu);
    // Removes by pointer rather than popping the last entry, so captures may end in any order.
    std::erase(a.overrides, impl_->logger);
  }
  bump_generation();
}

// Returns a copy made under the lock, because other threads may still be adding lines.
std::vector<std::string> Capture::lines() const {
  std::lock_guard lk(impl_->sink->mu);
  return impl_->sink->lines;
}

std::string Capture::text() const {
  std::string out;
  for (const auto& l : lines()) {
    out += l;
    out += '\n';
  }
  return out;
}

// Searches line by line, so a needle that spans two lines is not found. The fixed offset holds for
// lines without colour codes.
bool Capture::contains(std::string_view needle) const {
  for (const auto& l : lines()) {
    // Skip the time and level (28 + 5 + 1 characters).
    std::string_view rest = l.size() > 34 ? std::string_view(l).substr(34) : std::string_view();
    if (rest.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace pemvo::base::log
