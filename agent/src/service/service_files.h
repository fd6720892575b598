// File work shared by the two service installers.
#pragma once

#include <filesystem>
#include <system_error>

#include "base/result.h"

namespace pemvo::agent {

// "沒有權限寫入 {path}：請用「以系統管理員身分執行」的 PowerShell" when the system
// refused for lack of rights, else "寫入 {path} 失敗：{error}".
base::Error write_failure(const std::filesystem::path& path, std::error_code code);

// Copies the running executable to `destination` unless both name the same
// file (or neither can be resolved): the folders are made as needed and the
// copy replaces the destination by a rename, so a program running from it
// keeps its file. Failures are write failures on the folder or the file.
// The destination's folder must be root's alone: made root-owned 0755, and
// one that another account owns or may write is refused ("安裝資料夾 {folder}
// 不是 root 專用的（{reason}）：拒絕安裝") before anything is copied.
base::Status install_executable(const std::filesystem::path& running, const std::filesystem::path& destination);

}  // namespace pemvo::agent
