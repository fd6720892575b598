// The shared precompiled headers plus what nearly every test unit includes,
// and the JSON library that two test units in three include (stand-ins speak
// JSON): parsing it was 5 % of a test unit's compile time.
#pragma once

#include "shared.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
