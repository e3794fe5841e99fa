// throttle.cpp — one core and a share of it for the server (see throttle.h).
//
// The bench's own quota keeps the kernel's rule: in each period the process may
// run until it has used its share; time used beyond the share (the stop comes a
// few microseconds late) is taken from the next period, time left unused is
// not carried over. With every thread on one core the process's CPU clock
// advances no faster than the wall clock, so the bench can sleep for the share
// still left and be sure the server has not spent more meanwhile.

#include "throttle.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr int64_t STOP_EARLY_NS = 20000;  // stop when less than this is left: the signal takes a while

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t clock_ns(clockid_t clock)
{
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return -1;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t when)
{
    timespec ts{};
    ts.tv_sec = when / 1000000000;
    ts.tv_nsec = when % 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_text(const std::string& path, const std::string& text, std::string& error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (!ok)
        error = path + ": " + strerror(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

bool has_word(const std::string& text, const std::string& word)
{
    std::istringstream words(text);
    std::string w;
    while (words >> w)
        if (w == word)
            return true;
    return false;
}

// Stops the server once limit_ns of its CPU time is reached, or sleeps to the
// end of the period when the share cannot be spent before it.
void quota_period(throttle& t, clockid_t clock, int64_t limit_ns, int64_t period_end)
{
    for (;;) {
        const int64_t left = limit_ns - clock_ns(clock);
        const int64_t now = monotonic_ns();
        if (left < STOP_EARLY_NS) {
            kill(t.pid, SIGSTOP);
            sleep_until_ns(period_end);
            kill(t.pid, SIGCONT);
            return;
        }
        if (now + left >= period_end) {
            sleep_until_ns(period_end);
            return;
        }
        sleep_until_ns(now + left);
    }
}

void duty_period(throttle& t, int64_t run_ns, int64_t period_end)
{
    sleep_until_ns(period_end - (t.plan.period_us * int64_t(1000) - run_ns));
    kill(t.pid, SIGSTOP);
    sleep_until_ns(period_end);
    kill(t.pid, SIGCONT);
}

void throttle_loop(throttle& t, clockid_t clock)
{
    prctl(PR_SET_TIMERSLACK, 1UL);
    sched_param param{};
    param.sched_priority = 50;  // above the server's real-time threads, should they share a core with it
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    const int64_t period_ns = t.plan.period_us * int64_t(1000);
    const int64_t share_ns = period_ns / t.plan.divisor;
    int64_t limit = clock_ns(clock);
    for (int64_t start = monotonic_ns(); !t.stopping; start += period_ns) {
        // Time used beyond the last share is owed; a share left unused is lost.
        limit = std::min(clock_ns(clock), limit) + share_ns;
        if (t.plan.method == THROTTLE_DUTY)
            duty_period(t, share_ns, start + period_ns);
        else
            quota_period(t, clock, limit, start + period_ns);
    }
    kill(t.pid, SIGCONT);
}

// cgroup v2 takes "quota period" in cpu.max; v1 takes them apart, and with
// real-time group scheduling a real-time thread may only join a cgroup that
// has real-time time of its own (and is limited by that, not by the quota).
// The kernel takes no quota under 1 ms, so a small share gets a longer period.
bool cgroup_limit(const std::string& child, const throttle_plan& plan, std::string& error)
{
    const int period_us = std::max(plan.period_us, 1000 * plan.divisor);
    const std::string period = std::to_string(period_us);
    const std::string share = std::to_string(period_us / plan.divisor);
    if (exists(child + "/cpu.max"))
        return write_text(child + "/cpu.max", share + " " + period, error);
    if (!write_text(child + "/cpu.cfs_period_us", period, error) ||
        !write_text(child + "/cpu.cfs_quota_us", share, error))
        return false;
    if (!exists(child + "/cpu.rt_runtime_us"))
        return true;
    return write_text(child + "/cpu.rt_period_us", period, error) &&
           write_text(child + "/cpu.rt_runtime_us", share, error);
}

bool cgroup_start(throttle& t, std::string& error)
{
    const std::string child = t.plan.cgroup_dir + "/kalvo-bench-" + std::to_string(getpid());
    if (mkdir(child.c_str(), 0755) != 0) {
        error = child + ": " + strerror(errno);
        return false;
    }
    if (!cgroup_limit(child, t.plan, error) ||
        !write_text(child + "/cgroup.procs", std::to_string(t.pid), error)) {
        rmdir(child.c_str());
        return false;
    }
    t.cgroup_child = child;
    return true;
}

}  // namespace

const char* throttle_method_name(throttle_method method)
{
    switch (method) {
    case THROTTLE_CGROUP: return "cgroup CPU quota";
    case THROTTLE_QUOTA: return "CPU-time quota kept by the bench (SIGSTOP/SIGCONT)";
    case THROTTLE_DUTY: return "fixed duty cycle (SIGSTOP/SIGCONT)";
    }
    return "?";
}

std::string cgroup_survey()
{
    std::ifstream mounts("/proc/self/mounts");
    std::string device, dir, type, options, line;
    std::string v1_cpu, unified;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        fields >> device >> dir >> type >> options;
        if (type == "cgroup" && ("," + options + ",").find(",cpu,") != std::string::npos)
            v1_cpu = dir;
        else if (type == "cgroup2")
            unified = dir;
    }
    std::string out = v1_cpu.empty() ? "no cgroup v1 cpu hierarchy" : "cgroup v1 cpu hierarchy at " + v1_cpu;
    if (unified.empty())
        return out + ", no cgroup2 mount";
    const bool cpu = has_word(read_text(unified + "/cgroup.controllers"), "cpu");
    return out + ", cgroup2 at " + unified + (cpu ? " with" : " without") + " the cpu controller";
}

std::string cgroup_unusable(const std::string& dir)
{
    if (dir.empty())
        return "no cgroup given (--cgroup DIR, one delegated to this user): a child of this machine's own "
               "cgroups would change its cgroup setup, and a cgroup2 mount in a private namespace is the "
               "same hierarchy (" + cgroup_survey() + ")";
    if (access(dir.c_str(), W_OK) != 0)
        return dir + ": not writable";
    if (exists(dir + "/cgroup.controllers"))
        return has_word(read_text(dir + "/cgroup.subtree_control"), "cpu")
                   ? ""
                   : dir + "/cgroup.subtree_control does not enable cpu";
    return exists(dir + "/cpu.cfs_quota_us") ? "" : dir + " is not a cgroup with the cpu controller";
}

int server_core()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
        return -1;
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            last = cpu;
    return last;
}

bool pin_to_core(pid_t pid, int cpu, cpu_set_t& previous, std::string& error)
{
    CPU_ZERO(&previous);
    sched_getaffinity(0, sizeof previous, &previous);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::error_code ec;
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (sched_setaffinity(pid_t(std::stoi(task.path().filename().string())), sizeof one, &one) != 0) {
            error = std::string("sched_setaffinity: ") + strerror(errno);
            return false;
        }
        ++threads;
    }
    if (threads == 0) {
        error = "no threads of " + std::to_string(pid);
        return false;
    }
    cpu_set_t others = previous;
    CPU_CLR(cpu, &others);
    sched_setaffinity(0, sizeof others, &others);
    return true;
}

void restore_affinity(const cpu_set_t& previous)
{
    sched_setaffinity(0, sizeof previous, &previous);
}

bool throttle_start(throttle& t, pid_t pid, const throttle_plan& plan, std::string& error)
{
    t.pid = pid;
    t.plan = plan;
    t.stopping = false;
    if (plan.divisor < 1 || plan.period_us < 1000) {
        error = "a share of at most one core, over a period of at least 1 ms";
        return false;
    }
    if (plan.method == THROTTLE_CGROUP)
        return cgroup_start(t, error);
    clockid_t clock{};
    if (clock_getcpuclockid(pid, &clock) != 0) {
        error = "clock_getcpuclockid: cannot read the server's CPU clock";
        return false;
    }
    t.worker = std::thread(throttle_loop, std::ref(t), clock);
    return true;
}

void throttle_stop(throttle& t)
{
    t.stopping = true;
    if (t.worker.joinable())
        t.worker.join();
    if (t.cgroup_child.empty())
        return;
    std::string ignored;
    write_text(t.plan.cgroup_dir + "/cgroup.procs", std::to_string(t.pid), ignored);
    rmdir(t.cgroup_child.c_str());
    t.cgroup_child.clear();
}
