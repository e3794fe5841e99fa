// emulation.h — whether the test runs under a user-mode emulator (qemu-user), found at run time.
//
// A cross build runs its tests through qemu-user, which cannot hold some of what the tests check:
// line speeds above 460,800 baud, the server's exact thread list (qemu adds one), death tests
// that re-exec the test binary, seccomp. Such a test skips with SKIP_UNDER_EMULATOR, naming
// what it could not check.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

#include <string>

// The emulator's executable when this process runs under one, else "". qemu-user answers
// /proc/self/exe with the emulated program but leaves /proc/thread-self/exe alone, so the two
// differ exactly when a translator runs the code.
const std::string& emulator_in_use();

// "" when a speed set on a terminal reads back as set, else why not (for a skip). qemu 7.2
// carries no speed above 460,800 baud between the emulated program and the kernel; natively a
// pseudo-terminal keeps any speed.
std::string line_speed_gap(speed_t speed);

#define SKIP_UNDER_EMULATOR(what)                                                      \
    do {                                                                               \
        if (!emulator_in_use().empty())                                                \
            GTEST_SKIP() << "under " << emulator_in_use() << " this cannot be checked: " \
                         << what;                                                      \
    } while (0)
