// The shared precompiled headers plus what nearly every test unit includes:
// GoogleTest, the JSON library (stand-ins speak JSON) and base's results and
// async parts. Each took 4-8 % of a test unit's compile time; a change to
// those two headers of base recompiles nearly every test anyway.
#pragma once

#include "shared.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/result.h"
