/*
 * Puts the running program into its install folder and words the errors for failed writes. The
 * folder is checked first, then a staged copy is made, given its permissions and renamed into
 * place, so the destination never holds a half-written file.
 */
#include "service/service_files.h"

#include <sys/stat.h>

#include "base/random.h"
#include "platform/protect_folder.h"

namespace pemvo::agent {

namespace fs = std::filesystem;

base::Error write_failure(const fs::path& path, std::error_code code) {
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    return base::Error("沒有權限寫入 " + path.string() + "：請用「以系統管理員身分執行」的 PowerShell", code);
  }
  return base::Error("寫入 " + path.string() + " 失敗：" + code.message(), code);
}

base::Status install_executable(const fs::path& running, const fs::path& destination) {
  const fs::path folder = destination.parent_path();
  auto made = platform::prepare_system_folder(folder);
  if (!made.ok()) return write_failure(folder, made.error().code());
  if (!made->empty()) return base::Error("安裝資料夾 " + folder.string() + " 不是 root 專用的（" + *made + "）：拒絕安裝");
  std::error_code ec1, ec2;
  const fs::path a = fs::canonical(running, ec1);
  const fs::path b = fs::canonical(destination, ec2);
  // On a first install only the destination fails to resolve, so copying goes on.
  if ((ec1 && ec2) || (!ec1 && !ec2 && a == b)) return base::ok_status();
  std::error_code ec;
  fs::path staged = destination;
  // Staging beside the destination keeps the rename within one folder.
  staged += ".new-" + base::OsRandom::instance().hex(6);
  fs::copy_file(running, staged, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(staged, fs::perms(0755), ec);
  if (!ec) fs::rename(staged, destination, ec);
  if (ec) {
    // A separate code keeps the cleanup from overwriting the failure reported below.
    std::error_code ignored;
    fs::remove(staged, ignored);
    return write_failure(destination, ec);
  }
  return base::ok_status();
}

}  // namespace pemvo::agent
