// kalvo-host end to end: the real server spawned on a pseudo-terminal, real CHD files from chdman.

#include <gtest/gtest.h>

#include "test_support.h"
