// What differs between builds of the agent: the release-signing key of the
// self-update and its timings. Defined in agent/build/build_settings.cpp,
// compiled once per executable (release, and test builds with a test key).
#pragma once

#include <chrono>
#include <optional>

#include "update/fetch.h"
#include "update/update.h"

namespace pemvo::agent {

// The periodic update task's waits.
struct UpdateTiming {
  std::chrono::steady_clock::duration first_check = std::chrono::seconds(60);
  std::chrono::steady_clock::duration period = std::chrono::seconds(21'600);
  // Between cancelling the process's token and ending it after an install.
  std::chrono::steady_clock::duration exit_grace = std::chrono::milliseconds(300);
  tunnel::update::FetchTiming fetch;
};

struct BuildSettings {
  std::optional<tunnel::update::ReleaseKey> release_key;
  UpdateTiming update;
};

const BuildSettings& build_settings();

}  // namespace pemvo::agent
