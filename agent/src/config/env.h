// The agent reads its environment through the platform's Env.
#pragma once

#include "platform/env.h"

namespace pemvo::agent {
using platform::Env;
}  // namespace pemvo::agent
