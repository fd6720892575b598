/*
 * Defines the version string once, so changing it recompiles only this source.
 */
#include "version.h"

namespace pemvo::agent {
const char* const kAgentVersion = "0.1.0";
}  // namespace pemvo::agent
