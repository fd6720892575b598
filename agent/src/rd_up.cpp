#include "rd_up.h"

#include "rd_core/crypto.h"

namespace pemvo::agent {

bool id_server_key_valid(std::string_view key) {
  return rd_core::decode_key_base64(key).has_value();
}

base::Result<rd_host::HostConfig> rd_up_settings(std::string server, std::string key,
                                                 std::filesystem::path state,
                                                 std::string hostname) {
  if (!id_server_key_valid(key)) return base::Error(std::string(kBadRdKey));
  return rd_host::HostConfig{std::move(server), std::move(key), std::move(state),
                             std::move(hostname)};
}

base::Status start_rd_host(const rd_host::HostConfig& config) {
  return base::Error(
      "這個版本還沒有遠端桌面主機（rd up 的主機功能尚未加入）：設定已檢查無誤（ID 伺服器 " +
      config.server + "，身分檔 " + config.state.string() + "）");
}

}  // namespace pemvo::agent
