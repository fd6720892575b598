// The file this process was started from.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace pemvo::platform {

// The path of the running executable; the error is the system's.
base::Result<std::filesystem::path> current_executable();

}  // namespace pemvo::platform
