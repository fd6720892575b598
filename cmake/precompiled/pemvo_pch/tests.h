// The shared precompiled headers plus what nearly every test unit includes:
// GoogleTest, the JSON library (stand-ins speak JSON) and base's results and
// async parts. The JSON library and those two headers of base each took 7-8 %
// of the test units' compile time; a change to the two recompiles nearly
// every test anyway.
#pragma once

#include "shared.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/result.h"
