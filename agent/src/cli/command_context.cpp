/*
 * Appends the caller's command words to one fixed message and returns it as an error.
 */
#include "cli/command_context.h"

#include <string>

namespace pemvo::agent {

base::Error not_available(std::string_view command_words) {
  return base::Error("此版本尚未提供這項功能：" + std::string(command_words));
}

}  // namespace pemvo::agent
