// sector_assembly.h — the pieces of a sector reply that do not need the
// shared state, exposed for the tests.
#pragma once

#include "disc/sector_convert.h"

#include <cstdint>

constexpr int PREFETCH_DEPTH = 6;
