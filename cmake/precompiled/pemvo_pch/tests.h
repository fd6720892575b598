// The shared precompiled headers plus what nearly every test unit includes.
#pragma once

#include "shared.h"

#include <gtest/gtest.h>
