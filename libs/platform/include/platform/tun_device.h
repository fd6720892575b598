// A layer-3 virtual network device (TUN, raw IP packets without a header).
// The device lives as long as one of its descriptors is open: `reader` and
// `writer` are separate descriptors of it (dup), so a reading task and a
// writing task on different threads each own one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pemvo::platform {

struct TunConfig {
  std::string name;                 // the device name asked for
  int mtu = 1280;
  std::optional<std::string> ipv4;  // set as /32
  std::vector<std::string> ipv6;    // each set as /128
};

class TunDevice {
 public:
  // Creates the device, sets MTU and addresses, brings it up. Errors carry
  // "建立虛擬網卡失敗（需要系統管理員／root 權限及 TUN 驅動）" over the cause.
  static base::Result<TunDevice> open(const TunConfig& config);

  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&& other) noexcept;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  ~TunDevice();

  // The name the kernel gave the device.
  const std::string& name() const { return name_; }
  // Non-blocking descriptors, owned by this object until released.
  int reader() const { return reader_; }
  int writer() const { return writer_; }
  // Hands both descriptors to the caller (this object then closes nothing).
  void release() { reader_ = writer_ = -1; }

 private:
  TunDevice() = default;
  std::string name_;
  int reader_ = -1;
  int writer_ = -1;
};

}  // namespace pemvo::platform
