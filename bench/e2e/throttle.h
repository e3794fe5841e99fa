// throttle.h — a slow CPU for the server: one core, and only a share of it.
//
// A Pi Zero has one core some 15 to 30 times slower than this machine. The
// benchmark comes close by pinning every thread of the server to one core and
// letting it run for only 1/divisor of each period. The kernel's CPU bandwidth
// control does that in a cgroup, but only in one the bench may change (a
// cgroup delegated to the user); without one the bench keeps the same rule
// itself: it reads the server's CPU clock and stops the process with SIGSTOP
// once the period's share is spent, SIGCONT when the next period begins.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

enum throttle_method : uint8_t {
    THROTTLE_CGROUP,  // cpu.max (v2) or cpu.cfs_quota_us (v1) of a child cgroup
    THROTTLE_QUOTA,   // the same rule kept by the bench: CPU time measured, SIGSTOP when spent
    THROTTLE_DUTY,    // a fixed duty cycle: runs period/divisor of wall time, stopped the rest
};
const char* throttle_method_name(throttle_method method);

struct throttle_plan {
    throttle_method method = THROTTLE_QUOTA;
    int divisor = 10;        // the server gets 1/divisor of one core
    int period_us = 10000;
    std::string cgroup_dir;  // THROTTLE_CGROUP: a cgroup the bench may make children in
};

// What this machine's cgroups offer, for the output: where the cpu controller
// is mounted and whether the unified hierarchy has it. Read only.
std::string cgroup_survey();

// Why the cgroup method cannot run in dir, or "" when it can.
std::string cgroup_unusable(const std::string& dir);

// The core the server is given: the last one this process may use; -1 when it
// may use only one (the bench would then share it with the server).
int server_core();

// Every thread of pid onto cpu, and the calling thread onto every other core
// it may use (saved in previous, for restore_affinity).
bool pin_to_core(pid_t pid, int cpu, cpu_set_t& previous, std::string& error);
void restore_affinity(const cpu_set_t& previous);

struct throttle {
    pid_t pid = -1;
    throttle_plan plan;
    std::string cgroup_child;  // made by throttle_start, removed by throttle_stop
    std::thread worker;
    std::atomic<bool> stopping{false};
};

// From now on pid runs under plan; false (and nothing changed) when it cannot.
bool throttle_start(throttle& t, pid_t pid, const throttle_plan& plan, std::string& error);
// pid runs free again.
void throttle_stop(throttle& t);
