/*
 * Answers the update command with not_available, whatever its arguments.
 */
#include "update.h"

namespace pemvo::agent {

base::Status update(cmd::Update, CommandContext&) { return not_available("update"); }

}  // namespace pemvo::agent
