// What differs between builds of the agent: the release-signing key of the
// self-update and its timings. Defined in agent/build/build_settings.cpp,
// compiled once per executable (release, and test builds with a test key).
#pragma once

#include <chrono>
#include <optional>

#include "update/fetch.h"
#include "update/task.h"
#include "update/update.h"

namespace pemvo::agent {

using UpdateTiming = update::UpdateTiming;

struct BuildSettings {
  std::optional<update::ReleaseKey> release_key;
  UpdateTiming update;
};

const BuildSettings& build_settings();

}  // namespace pemvo::agent
