/*
 * Keeps one running instance per app id in a user's folder and passes a later start's arguments
 * and working folder to it. claim takes a file lock: the winner binds a Unix socket beside it,
 * while the loser connects there, sends one length-prefixed message and waits for a receipt byte.
 * The winner must then call listen, whose thread reads each message, gives it to the callback and
 * answers. Until then, connections wait in the socket's queue.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

#include "base/fs.h"

namespace pemvo::platform {

namespace {

// Largest body the listener accepts, 1048576 bytes, checked before memory is set aside for it.
constexpr size_t kMaxMessage = 1 << 20;
constexpr auto kPeerWait = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// $XDG_RUNTIME_DIR, else the user's cache folder: both belong to this
// account alone. A fixed name in /tmp would let another account take it
// first and keep the program from starting.
base::Result<std::filesystem::path> instance_folder(const Env& env, const std::string& app_id) {
  std::filesystem::path base;
  if (auto rt = env.get_non_empty("XDG_RUNTIME_DIR")) {
    base = *rt;
  } else if (auto cache = env.get_non_empty("XDG_CACHE_HOME")) {
    base = *cache;
  } else if (auto home = env.get_non_empty("HOME")) {
    base = std::filesystem::path(*home) / ".cache";
  } else {
    return base::Error("no folder for the single-instance lock: none of XDG_RUNTIME_DIR, XDG_CACHE_HOME, HOME is set");
  }
  std::filesystem::path folder = base / app_id;
  if (auto st = base::create_private_dir(folder); !st.ok()) return std::move(st).error();
  // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR test.
  // The mask 077 lets 0700 pass and refuses 0750.
  struct stat sb {};
  if (::lstat(folder.c_str(), &sb) != 0) return base::Error::from_errno(errno);
  if (!S_ISDIR(sb.st_mode) || sb.st_uid != ::getuid() || (sb.st_mode & 077) != 0) {
    return base::Error("instance folder " + folder.string() + " is not private to this user");
  }
  // Equality is refused too, because the path needs room for its terminating zero.
  if ((folder / "instance.sock").string().size() >= sizeof(sockaddr_un::sun_path)) {
    return base::Error("instance folder " + folder.string() + " is too deep for a socket");
  }
  return folder;
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  return a;
}

// Waits for `events` on fd until `deadline`; false on timeout or error.
bool wait_fd(int fd, short events, Clock::time_point deadline, int wake_fd = -1) {
  for (;;) {
    // Worked out afresh each round, so a poll interrupted by a signal does not extend the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A wake-up wins even when fd is ready as well.
    if (wake_fd >= 0 && p[1].revents) return false;
    return true;
  }
}

bool write_all(int fd, const void* data, size_t size, Clock::time_point deadline) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT keeps the waiting in wait_fd, where the deadline holds.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size, Clock::time_point deadline, int wake_fd = -1) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    if (!wait_fd(fd, POLLIN, deadline, wake_fd)) return false;
    const ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed before all the bytes came, which is a failure here.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Length-prefixed strings: the count, then each length and its bytes; all
// lengths 32-bit little-endian.
void put_u32(std::string& out, uint32_t v) {
  // 0x0102 goes out as the bytes 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string encode(const SingleInstance::Handover& h) {
  std::string body;
  // The working folder travels as the first string, hence the extra one. Folder "/a" with the
  // argument "x" gives a count of 2 and a body of 4 + (4 + 2) + (4 + 1) = 15 bytes, 19 with the
  // outer length.
  put_u32(body, static_cast<uint32_t>(h.args.size() + 1));
  put_u32(body, static_cast<uint32_t>(h.working_dir.size()));
  body += h.working_dir;
  for (const auto& a : h.args) {
    put_u32(body, static_cast<uint32_t>(a.size()));
    body += a;
  }
  std::string out;
  put_u32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// Reverses encode without its outer length, which the listener has already taken off. Each step
// cuts what it read from the front of body, and bytes left over at the end make the message
// invalid.
std::optional<SingleInstance::Handover> decode(std::string_view body) {
  auto take_u32 = [&](uint32_t& v) {
    if (body.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(body[i])) << (8 * i);
    body.remove_prefix(4);
    return true;
  };
  uint32_t count = 0;
  // A count of 0 is refused because items.front() below needs the working folder.
  if (!take_u32(count) || count == 0) return std::nullopt;
  std::vector<std::string> items;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    // The length is compared with what remains, so a false one cannot reach past the body. A false
    // count just runs out of bytes.
    if (!take_u32(len) || len > body.size()) return std::nullopt;
    items.emplace_back(body.substr(0, len));
    body.remove_prefix(len);
  }
  if (!body.empty()) return std::nullopt;
  SingleInstance::Handover h;
  h.working_dir = std::move(items.front());
  h.args.assign(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
  return h;
}

// The later start's side: connect (the running instance may still be
// setting up its socket), send, wait for the one-byte receipt.
bool hand_over(const std::filesystem::path& socket_path, const SingleInstance::Handover& mine,
               Clock::time_point deadline) {
  const sockaddr_un addr = socket_address(socket_path);
  for (;;) {
    // Each attempt gets a new socket, since one whose connect failed is not portably usable again.
    // Only connecting is retried; once connected, the result is final.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      const std::string msg = encode(mine);
      uint8_t receipt = 0;
      const bool ok = write_all(fd, msg.data(), msg.size(), deadline) &&
                      read_all(fd, &receipt, 1, deadline) && receipt == 1;
      ::close(fd);
      return ok;
    }
    ::close(fd);
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

SingleInstance::~SingleInstance() {
  // The thread uses listen_fd_, so it ends first. The socket file goes while the lock is still
  // held, otherwise this could delete the socket of an instance that has just taken over.
  thread_.stop_and_join();
  if (listen_fd_ >= 0) {
    ::unlink((folder_ / "instance.sock").c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const Env& env,
                                                                    const std::string& app_id,
                                                                    const Handover& mine,
                                                                    std::chrono::milliseconds limit) {
  // There are three outcomes: an object for the first instance, a null pointer when another holds
  // the lock, whether or not the hand-over got through, and an error.
  auto folder = instance_folder(env, app_id);
  if (!folder.ok()) return std::move(folder).error();
  const auto lock_path = *folder / "instance.lock";
  const auto socket_path = *folder / "instance.sock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return base::Error::from_errno(errno);
  // The kernel drops the lock when its holder dies, so a lock file left on disk does not block the
  // next start.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return base::Error::from_errno(err);
    hand_over(socket_path, mine, Clock::now() + limit);
    return std::unique_ptr<SingleInstance>();
  }
  // From here on the object owns the descriptors, and an error return releases the lock through
  // its destructor.
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->folder_ = *folder;
  self->lock_fd_ = lock_fd;
  ::unlink(socket_path.c_str());  // left by an instance that was killed
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return base::Error::from_errno(errno);
  const sockaddr_un addr = socket_address(socket_path);
  if (::bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(socket_path.c_str(), 0700) != 0 || ::listen(self->listen_fd_, 8) != 0) {
    return base::Error::from_errno(errno);
  }
  return self;
}

void SingleInstance::listen(std::function<void(Handover)> on_handover) {
  // The thread gets the descriptor by value and does not touch the object.
  const int listen_fd = listen_fd_;
  thread_ = base::OwnedThread([listen_fd, on_handover = std::move(on_handover)](const base::CancelToken& stop) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return;
    // Cancelling writes to the eventfd, which ends a poll that would otherwise go on waiting for a
    // peer.
    auto registration = stop.on_cancel([wake] {
      const uint64_t one = 1;
      (void)!::write(wake, &one, sizeof(one));
    });
    while (!stop.is_cancelled()) {
      if (!wait_fd(listen_fd, POLLIN, Clock::time_point::max(), wake)) break;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // One deadline covers the whole exchange with a peer; peers are served one after another, so
      // a silent one holds up the rest for at most this long while being read.
      const auto deadline = Clock::now() + kPeerWait;
      uint8_t len_bytes[4];
      std::optional<Handover> h;
      if (read_all(fd, len_bytes, 4, deadline, wake)) {
        // The bytes 01 02 00 00 give 1 + 2 * 256 = 513.
        const uint32_t len = len_bytes[0] | len_bytes[1] << 8 | len_bytes[2] << 16 | uint32_t(len_bytes[3]) << 24;
        if (len <= kMaxMessage) {
          std::string body(len, '\0');
          if (read_all(fd, body.data(), len, deadline, wake)) h = decode(body);
        }
      }
      if (h) {
        // Runs on this thread and before the receipt, so the sender's time limit also has to cover
        // the callback.
        on_handover(std::move(*h));
        const uint8_t receipt = 1;
        write_all(fd, &receipt, 1, deadline);
      }
      ::close(fd);
    }
    ::close(wake);
  });
}

}  // namespace pemvo::platform
