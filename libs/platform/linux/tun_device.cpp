/*
 * Creates a TUN interface, sets its MTU and addresses, brings it up and returns it with two
 * descriptors. The order matters: TUNSETIFF settles the name, configure finds the interface by
 * that name, and only then is the descriptor duplicated. Until the end Fd guards hold the
 * descriptors, so an early return closes them and the interface goes with them. After that the
 * TunDevice owns both.
 */
#include "platform/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pemvo::platform {

namespace {

constexpr const char* kOpenFailed = "建立虛擬網卡失敗（需要系統管理員／root 權限及 TUN 驅動）";

// The kernel's in6_ifreq (linux/ipv6.h clashes with netinet/in.h).
struct In6Ifreq {
  in6_addr addr;
  uint32_t prefixlen;
  int ifindex;
};

base::Error errno_error(const std::string& what) { return base::Error::from_errno(errno).context(what); }

// Closes its descriptor on leaving scope, unless release has taken it out and left -1.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

base::Status configure(const std::string& name, const TunConfig& config) {
  // The socket carries no traffic; interface ioctls just need one to reach the network stack.
  Fd s4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s4.get() < 0) return errno_error("socket");
  ifreq ifr{};
  // At most 15 bytes are copied into a zeroed field, so the name stays terminated.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = config.mtu;
  if (::ioctl(s4.get(), SIOCSIFMTU, &ifr) != 0) return errno_error("set MTU of " + name);
  if (config.ipv4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    // MTU, address, netmask and flags share one union in ifreq, so what the last request left is
    // cleared; the name lies outside it and stays.
    std::memset(&ifr.ifr_addr, 0, sizeof(ifr.ifr_addr));
    sin->sin_family = AF_INET;
    if (::inet_pton(AF_INET, config.ipv4->c_str(), &sin->sin_addr) != 1) {
      return base::Error("not an IPv4 address: " + *config.ipv4);
    }
    if (::ioctl(s4.get(), SIOCSIFADDR, &ifr) != 0) return errno_error("set address " + *config.ipv4);
    std::memset(&ifr.ifr_netmask, 0, sizeof(ifr.ifr_netmask));
    auto* mask = reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask);
    mask->sin_family = AF_INET;
    // A /32, the address alone; all ones reads the same in either byte order, so no htonl is
    // needed.
    mask->sin_addr.s_addr = 0xffffffffu;
    if (::ioctl(s4.get(), SIOCSIFNETMASK, &ifr) != 0) return errno_error("set netmask of " + name);
  }
  // Read first, so that flags already set are kept when the new ones are added.
  if (::ioctl(s4.get(), SIOCGIFFLAGS, &ifr) != 0) return errno_error("read flags of " + name);
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(s4.get(), SIOCSIFFLAGS, &ifr) != 0) return errno_error("bring up " + name);
  if (!config.ipv6.empty()) {
    Fd s6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s6.get() < 0) return errno_error("socket");
    // IPv6 addresses are set by interface index, not by name; 0 means there is no such interface.
    const int index = static_cast<int>(::if_nametoindex(name.c_str()));
    if (index == 0) return errno_error("index of " + name);
    for (const auto& a : config.ipv6) {
      In6Ifreq req{};
      if (::inet_pton(AF_INET6, a.c_str(), &req.addr) != 1) return base::Error("not an IPv6 address: " + a);
      req.prefixlen = 128;
      req.ifindex = index;
      if (::ioctl(s6.get(), SIOCSIFADDR, &req) != 0) return errno_error("set address " + a);
    }
  }
  return base::ok_status();
}

base::Result<TunDevice> fail(base::Error e) { return std::move(e).context(kOpenFailed); }

}  // namespace

base::Result<TunDevice> TunDevice::open(const TunConfig& config) {
  Fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_error("open /dev/net/tun"));
  ifreq ifr{};
  // Without IFF_NO_PI each packet would carry a four-byte header in front.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // IFNAMSIZ is 16 with the terminator: 15 characters fit, 16 are refused rather than cut.
  if (config.name.size() >= IFNAMSIZ) return fail(base::Error("device name too long: " + config.name));
  std::strncpy(ifr.ifr_name, config.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return fail(errno_error("TUNSETIFF " + config.name));
  TunDevice dev;
  // The kernel writes back the name it chose, which differs from the one asked for when that is
  // empty or a pattern such as "tun%d".
  dev.name_ = std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  if (auto st = configure(dev.name_, config); !st.ok()) return fail(std::move(st).error());
  // Both descriptors share one open file, so the duplicate is non-blocking too, but each is closed
  // on its own.
  Fd second(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (second.get() < 0) return fail(errno_error("dup"));
  dev.reader_ = fd.release();
  dev.writer_ = second.release();
  return dev;
}

// The source is left with -1 in both, so its destructor closes nothing.
TunDevice::TunDevice(TunDevice&& other) noexcept
    : name_(std::move(other.name_)),
      reader_(std::exchange(other.reader_, -1)),
      writer_(std::exchange(other.writer_, -1)) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  // Moving onto itself would otherwise close the descriptors it is about to keep.
  if (this != &other) {
    if (reader_ >= 0) ::close(reader_);
    if (writer_ >= 0) ::close(writer_);
    name_ = std::move(other.name_);
    reader_ = std::exchange(other.reader_, -1);
    writer_ = std::exchange(other.writer_, -1);
  }
  return *this;
}

TunDevice::~TunDevice() {
  if (reader_ >= 0) ::close(reader_);
  if (writer_ >= 0) ::close(writer_);
}

}  // namespace pemvo::platform
