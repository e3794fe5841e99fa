// spawn.cpp — the server in a private mount namespace, on a pty or pipes.
//
// Everything that can be prepared is prepared before fork (temporary files,
// the pty, the argument vector, the id maps), because the child of a
// multi-threaded parent should do little more than system calls. The child
// reports the first step that failed through a close-on-exec pipe; reading end
// of file from it means exec succeeded, so the parent knows the server never
// ran whenever spawn_server returns an error.

#include "host/spawn.h"

#include "host/peer_clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// A 32-bit off_t would truncate the 8 GiB register fakes to nothing, and the server would die of
// SIGBUS at its first register access (the build defines _FILE_OFFSET_BITS=64 on 32-bit targets).
static_assert(sizeof(off_t) == 8, "spawn needs a 64-bit off_t");

namespace {

const char* const PRINTK_PATH = "/proc/sys/kernel/printk";
// Each of these must exist on the host: make_mount_point stats it, and a missing one fails the
// whole spawn.
const char* const REAL_DEV_ENTRIES[] = {"null", "zero", "urandom", "pts", "ptmx"};

// What the child needs, all of it built before fork.
struct child_plan {
    bool user_namespace = false;
    std::string uid_map, gid_map;
    std::vector<spawn_bind> binds;  // in order: printk, fakes, private /dev pieces, extras
    std::vector<int> bind_recursive;
    std::string stdio_path;          // with a pty: opened as stdin/stdout by the child
    int stdio_fd = -1;               // the pty slave, held open until the child has its own
    int stdin_fd = -1, stdout_fd = -1;  // pipes
    int stderr_fd = -1;              // the caller's, or -1 for ours
    bool stderr_on_line = false;
    std::vector<std::string> argv_storage;
    // Points into argv_storage, as envp does into env_storage, so the strings must not be added to
    // or moved once the pointers are taken.
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
};

// Small enough for a pipe to carry in one atomic write, so the parent reads either a whole record
// or none.
struct child_failure {
    int step;  // index into the bind list, or a negative step code
    int error;
};

// Negative, so that a code cannot collide with a bind index, which counts from 0.
enum child_step : int {
    STEP_UNSHARE = -1,
    STEP_ID_MAP = -2,
    STEP_PRIVATE_ROOT = -3,
    STEP_STDIO = -4,
    STEP_EXEC = -5,
};

// Must directly follow the failed call, because it reports whatever errno holds at that moment.
// _exit skips the exit handlers and stdio buffers inherited from the parent, which would otherwise
// run or be flushed a second time.
[[noreturn]] void child_fail(int report_fd, int step)
{
    const child_failure failure{step, errno};
    ssize_t ignored = write(report_fd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

// Writes the text in a single call, since the kernel takes an id map in one write only; a short
// write therefore counts as failure.
bool write_text(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

[[noreturn]] void run_child(const child_plan& plan, int report_fd)
{
    setsid();
    if (plan.user_namespace) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            child_fail(report_fd, STEP_UNSHARE);
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", plan.uid_map) ||
            !write_text("/proc/self/gid_map", plan.gid_map))
            child_fail(report_fd, STEP_ID_MAP);
    } else if (unshare(CLONE_NEWNS) != 0) {
        child_fail(report_fd, STEP_UNSHARE);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fail(report_fd, STEP_PRIVATE_ROOT);
    for (size_t i = 0; i < plan.binds.size(); ++i) {
        const unsigned long flags = MS_BIND | (plan.bind_recursive[i] ? MS_REC : 0);
        if (mount(plan.binds[i].source.c_str(), plan.binds[i].target.c_str(), nullptr, flags,
                  nullptr) != 0)
            child_fail(report_fd, int(i));
    }
    int in_fd = plan.stdin_fd, out_fd = plan.stdout_fd;
    if (!plan.stdio_path.empty()) {
        in_fd = out_fd = open(plan.stdio_path.c_str(), O_RDWR | O_NOCTTY);
        if (in_fd < 0)
            child_fail(report_fd, STEP_STDIO);
    }
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0)
        child_fail(report_fd, STEP_STDIO);
    const int err_fd = plan.stderr_on_line ? 1 : plan.stderr_fd;
    if (err_fd >= 0 && dup2(err_fd, 2) < 0)
        child_fail(report_fd, STEP_STDIO);
    execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    child_fail(report_fd, STEP_EXEC);
}

std::string describe_failure(const child_plan& plan, const child_failure& failure)
{
    std::string what;
    switch (failure.step) {
    case STEP_UNSHARE: what = plan.user_namespace ? "unshare(user+mount namespace)" : "unshare(mount namespace)"; break;
    case STEP_ID_MAP: what = "writing the user namespace id maps"; break;
    case STEP_PRIVATE_ROOT: what = "making / private"; break;
    case STEP_STDIO: what = "opening the server's standard input/output"; break;
    case STEP_EXEC: what = "exec " + std::string(plan.argv[0]); break;
    // A step of 0 or more is the index of the bind whose mount failed.
    default:
        what = "bind " + plan.binds[size_t(failure.step)].source + " over " +
               plan.binds[size_t(failure.step)].target;
    }
    return what + ": " + strerror(failure.error);
}

bool make_file(const std::string& path, const std::string& content, unsigned long long size,
               std::string& error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    bool ok = write(fd, content.data(), content.size()) == ssize_t(content.size());
    // Extending by ftruncate leaves a hole that reads as zeros and takes no disk blocks, so a huge
    // size costs little. A size of 0 keeps the file at the length of its content.
    if (ok && size)
        ok = ftruncate(fd, off_t(size)) == 0;
    if (!ok)
        error = path + ": " + strerror(errno);
    close(fd);
    return ok;
}

// A mount point of the same kind (file or directory) as source.
bool make_mount_point(const std::string& source, const std::string& target, std::string& error)
{
    struct stat st{};
    if (stat(source.c_str(), &st) != 0) {
        error = source + ": " + strerror(errno);
        return false;
    }
    // A bind mount needs a directory over a directory and a non-directory over a non-directory. So
    // /dev/pts gets a directory here, while a device such as /dev/null gets an empty regular file.
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
            error = target + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    return make_file(target, "", 0, error);
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool path_exists(const char* path)
{
    struct stat st{};
    return lstat(path, &st) == 0;
}

void add_bind(child_plan& plan, std::string source, std::string target, bool recursive)
{
    plan.binds.push_back({std::move(source), std::move(target)});
    plan.bind_recursive.push_back(recursive);
}

// The binds from one index on, moved to the front of the list (the child makes them in order).
void move_to_front(child_plan& plan, size_t from)
{
    std::rotate(plan.binds.begin(), plan.binds.begin() + ptrdiff_t(from), plan.binds.end());
    std::rotate(plan.bind_recursive.begin(), plan.bind_recursive.begin() + ptrdiff_t(from),
                plan.bind_recursive.end());
}

// The nearest directory above path that this process can see.
std::string nearest_directory(const std::string& path)
{
    std::string dir = path;
    for (;;) {
        const size_t slash = dir.find_last_of('/');
        dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
        struct stat st{};
        if (dir == "/" || (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            return dir;
    }
}

// A copy of a real directory's entries as mount points (each bound back from the original by the
// child), so that covering the directory hides nothing but what is added to it. An entry this user
// may not list (a root-only driver directory) is simply absent from the copy.
bool plan_directory_copy(const std::string& real, const std::string& copy, child_plan& plan,
                         std::string& error)
{
    if (mkdir(copy.c_str(), 0755) != 0) {
        error = copy + ": " + strerror(errno);
        return false;
    }
    DIR* dir = opendir(real.c_str());
    if (!dir)
        return true;
    bool ok = true;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string from = (real == "/" ? "" : real) + "/" + name, to = copy + "/" + name;
        struct stat st{};
        if (lstat(from.c_str(), &st) != 0)
            continue;  // gone since the listing, or not ours to see
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(from.c_str(), target, sizeof target - 1);
            ok = length >= 0 && symlink(std::string(target, size_t(length)).c_str(), to.c_str()) == 0;
        } else {
            ok = S_ISDIR(st.st_mode) ? mkdir(to.c_str(), 0755) == 0 : make_file(to, "", 0, error);
            if (ok)
                add_bind(plan, from, to, true);
        }
        if (!ok) {
            if (error.empty())
                error = to + ": " + strerror(errno);
            break;
        }
    }
    closedir(dir);
    return ok;
}

// A target inside a copy: the directories leading to it, then a mount point like its source.
bool plan_target_in_copy(const std::string& source, const std::string& relative,
                         const std::string& copy, std::string& error)
{
    const std::filesystem::path target = std::filesystem::path(copy) / relative;
    std::error_code failed;
    std::filesystem::create_directories(target.parent_path(), failed);
    if (failed) {
        error = target.parent_path().string() + ": " + failed.message();
        return false;
    }
    struct stat st{};
    return lstat(target.c_str(), &st) == 0 || make_mount_point(source, target.string(), error);
}

// Machines differ in what they have under /proc and /dev (a kernel that names its 8250 driver's
// file serial_8250, one without printk, a PC without /dev/gpiomem), and a bind needs its target.
// Where one is missing (or out of this user's sight), the nearest directory above it that exists
// is covered in the namespace by a copy of itself that holds the target too. Targets in a private
// /dev are made in it directly. The copies' binds go first, before the binds into them.
bool plan_missing_targets(const std::string& temp_dir, const std::string& dev_dir,
                          bool private_dev, child_plan& plan, std::string& error)
{
    const size_t standing = plan.binds.size();
    std::vector<std::string> copied;  // the real directories covered so far, in order of copying
    for (size_t i = 0; i < standing; ++i) {
        const spawn_bind bind = plan.binds[i];
        struct stat st{};
        if (lstat(bind.target.c_str(), &st) == 0)
            continue;
        if (private_dev && bind.target.rfind("/dev/", 0) == 0) {
            if (!plan_target_in_copy(bind.source, bind.target.substr(5), dev_dir, error))
                return false;
            continue;
        }
        // A copy of /proc would freeze its self links at this process's numbers.
        const std::string real = nearest_directory(bind.target);
        if (real == "/" || real == "/proc") {
            error = bind.target + ": missing here, and " + real + " itself cannot be covered";
            return false;
        }
        const auto known = std::find(copied.begin(), copied.end(), real);
        const std::string copy = temp_dir + "/covered-" + std::to_string(known - copied.begin());
        if (known == copied.end()) {
            copied.push_back(real);
            if (!plan_directory_copy(real, copy, plan, error))
                return false;
            add_bind(plan, copy, real, true);
        }
        if (!plan_target_in_copy(bind.source, bind.target.substr(real.size() + 1), copy, error))
            return false;
    }
    move_to_front(plan, standing);
    return true;
}

bool plan_private_dev(const spawn_options& options, const std::string& dev_dir, child_plan& plan,
                      std::string& error)
{
    if (mkdir(dev_dir.c_str(), 0755) != 0) {
        error = dev_dir + ": " + strerror(errno);
        return false;
    }
    for (const char* name : REAL_DEV_ENTRIES) {
        const std::string real = std::string("/dev/") + name;
        if (!make_mount_point(real, dev_dir + "/" + name, error))
            return false;
        // The source is the real node, so the server reaches the actual device through the
        // placeholder just made.
        add_bind(plan, real, dev_dir + "/" + name, true);
    }
    for (const spawn_bind& file : options.dev_files) {
        if (file.target.empty() || file.target.find('/') != std::string::npos) {
            error = "private /dev entry '" + file.target + "' must be a plain name";
            return false;
        }
        if (!make_mount_point(file.source, dev_dir + "/" + file.target, error))
            return false;
        add_bind(plan, file.source, dev_dir + "/" + file.target, false);
    }
    return true;
}

bool plan_fake_mem(const spawn_options& options, spawned_server& server, child_plan& plan,
                   std::string& error)
{
    // The path pointers let one loop fill both fields of the server, through which the parent can
    // find the backing files.
    struct fake {
        const char* real;
        const char* name;
        std::string* path;
    } fakes[] = {{"/dev/mem", "mem", &server.mem_path},
                 {"/dev/gpiomem", "gpiomem", &server.gpiomem_path}};
    for (fake& f : fakes) {
        // A bind needs an existing target, so a node the host lacks gets no fake and its path
        // field is left unset.
        if (!path_exists(f.real))
            continue;
        *f.path = server.temp_dir + "/" + f.name;
        if (!make_file(*f.path, "", options.fake_mem_size, error))
            return false;
        add_bind(plan, *f.path, f.real, false);
    }
    return true;
}

// Opens a pty; the parent keeps the master, the child gets the slave or a node
// with the slave's numbers.
bool plan_pty(const spawn_options& options, const std::string& node_dir, const std::string& node_seen_as,
              spawned_server& server, child_plan& plan, std::string& error)
{
    // Close-on-exec keeps the master out of the server: a copy held there would stop the slave
    // from ever seeing a hang-up.
    const int master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = std::string("pseudo-terminal: ") + strerror(errno);
        if (master >= 0)
            close(master);
        return false;
    }
    // One descriptor serves both directions, which spawn_cleanup allows for when closing. It is
    // stored before the steps below, so that their failures leave the master to that cleanup.
    server.read_fd = server.write_fd = master;
    const char* slave_name = ptsname(master);
    if (!slave_name) {
        error = std::string("ptsname: ") + strerror(errno);
        return false;
    }
    server.tty_path = slave_name;
    const int slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = server.tty_path + ": " + strerror(errno);
        return false;
    }
    termios tio{};
    // Raw mode is set before the server runs, so that no early byte is echoed or has its line
    // endings translated.
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    // Held across fork so the master never sees a hang-up before the child
    // has opened its end by name.
    plan.stdio_fd = slave;
    if (options.tty_node_name.empty()) {
        plan.stdio_path = server.tty_path;
        return true;
    }
    // A pty slave opens only through its own devpts entry (a node made with mknod elsewhere
    // gives EIO), so the slave is bound over an empty file of that name instead: the open goes
    // to the devpts entry while /proc/self/fd/0 names the file.
    const std::string node = node_dir + "/" + options.tty_node_name;
    // The file is created where the parent sees the directory, but is bound and opened where the
    // child will see it. With a private /dev, that is dev/NAME in the temporary directory here and
    // /dev/NAME there.
    if (!make_file(node, "", 0, error))
        return false;
    plan.stdio_path = node_seen_as + "/" + options.tty_node_name;
    add_bind(plan, slave_name, plan.stdio_path, false);
    // From here on this is the child's name for the terminal; in the parent's mount namespace the
    // same path does not lead to the pty.
    server.tty_path = plan.stdio_path;
    return true;
}

bool plan_pipes(const spawn_options& options, spawned_server& server, child_plan& plan,
                std::string& error)
{
    int to_server[2], from_server[2];
    if (pipe2(to_server, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    if (pipe2(from_server, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        close(to_server[0]);
        close(to_server[1]);
        return false;
    }
    // Both directions get the same capacity. The kernel rounds it up to a power-of-two number of
    // pages: with 4 KiB pages, 5000 becomes 8192.
    if (options.pipe_buffer_bytes > 0) {
        for (int fd : {to_server[1], from_server[1]}) {
            if (fcntl(fd, F_SETPIPE_SZ, options.pipe_buffer_bytes) < 0) {
                error = std::string("F_SETPIPE_SZ: ") + strerror(errno);
                // Neither the plan nor the server owns these ends yet, so they must be closed
                // here. The error text is built first, before close can change errno.
                for (int end : {to_server[0], to_server[1], from_server[0], from_server[1]})
                    close(end);
                return false;
            }
        }
    }
    plan.stdin_fd = to_server[0];
    plan.stdout_fd = from_server[1];
    server.write_fd = to_server[1];
    server.read_fd = from_server[0];
    return true;
}

// The parent must drop its copies after fork: while it held the server's stdout or the pty slave,
// its own read side would not see the server go away. Resetting to -1 makes a repeated call do
// nothing.
void close_child_ends(child_plan& plan)
{
    for (int* fd : {&plan.stdio_fd, &plan.stdin_fd, &plan.stdout_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// An entry without '=' is its own name, since substr then takes the whole string.
std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Set for a service by its manager: inherited from a test run or a tool that runs as a service,
// they would have the server log into that service's journal or notify its manager.
bool service_variable(const std::string& name)
{
    return name == "JOURNAL_STREAM" || name == "NOTIFY_SOCKET" || name == "RUNTIME_DIRECTORY";
}

// Ours, with the entries of options.env replacing any of the same name.
void plan_environment(const spawn_options& options, child_plan& plan)
{
    for (char** entry = environ; *entry; ++entry) {
        const std::string name = env_name(*entry);
        bool replaced = service_variable(name);
        for (const std::string& extra : options.env)
            replaced = replaced || env_name(extra) == name;
        if (!replaced)
            plan.env_storage.push_back(*entry);
    }
    plan.env_storage.insert(plan.env_storage.end(), options.env.begin(), options.env.end());
    for (std::string& entry : plan.env_storage)
        plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
}

bool build_plan(const spawn_options& options, spawned_server& server, child_plan& plan,
                std::string& error)
{
    char dir_template[] = "/tmp/kalvo-spawn-XXXXXX";
    if (!mkdtemp(dir_template)) {
        error = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    server.temp_dir = dir_template;
    plan.user_namespace = geteuid() != 0;
    plan.uid_map = "0 " + std::to_string(geteuid()) + " 1";
    plan.gid_map = "0 " + std::to_string(getegid()) + " 1";

    server.printk_path = server.temp_dir + "/printk";
    if (!make_file(server.printk_path, "4\t4\t1\t7\n", 0, error))
        return false;
    add_bind(plan, server.printk_path, PRINTK_PATH, false);

    const std::string dev_dir = server.temp_dir + "/dev";
    if (options.private_dev) {
        if (!plan_private_dev(options, dev_dir, plan, error))
            return false;
    } else if (!plan_fake_mem(options, server, plan, error)) {
        return false;
    }
    if (options.private_dev)
        add_bind(plan, dev_dir, "/dev", true);
    for (const spawn_bind& bind : options.binds)
        add_bind(plan, bind.source, bind.target, true);
    if (!plan_missing_targets(server.temp_dir, dev_dir, options.private_dev, plan, error))
        return false;

    const bool transport_ok =
        options.transport == SPAWN_PTY
            ? plan_pty(options, options.private_dev ? dev_dir : server.temp_dir,
                       options.private_dev ? "/dev" : server.temp_dir, server, plan, error)
            : plan_pipes(options, server, plan, error);
    if (!transport_ok)
        return false;

    plan.argv_storage.push_back(options.server_path);
    plan.argv_storage.insert(plan.argv_storage.end(), options.args.begin(), options.args.end());
    for (std::string& arg : plan.argv_storage)
        plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);
    plan_environment(options, plan);
    plan.stderr_fd = options.stderr_fd;
    plan.stderr_on_line = options.stderr_on_line;
    return true;
}

}  // namespace

spawn_result spawn_server(const spawn_options& options)
{
    spawn_result result;
    spawned_server& server = result.server;
    child_plan plan;
    if (options.server_path.empty()) {
        result.error = "no server path";
        return result;
    }
    // A failed plan may be half filled; both cleanup calls skip descriptors still at -1 and
    // whatever was not created.
    if (!build_plan(options, server, plan, result.error)) {
        close_child_ends(plan);
        spawn_cleanup(server);
        return result;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        result.error = std::string("pipe: ") + strerror(errno);
        close_child_ends(plan);
        spawn_cleanup(server);
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        run_child(plan, report[1]);
    }
    // The parent's write end must be closed before the read below, or end of file would never
    // arrive after a successful exec.
    close(report[1]);
    close_child_ends(plan);
    if (pid < 0) {
        result.error = std::string("fork: ") + strerror(errno);
        close(report[0]);
        spawn_cleanup(server);
        return result;
    }
    // Set before the report is read, so that spawn_cleanup also reaps a child that failed during
    // setup.
    server.pid = pid;
    child_failure failure{};
    ssize_t got;
    // Blocks until the child execs, which closes its write end and yields 0 bytes, or sends its
    // failure record.
    do
        got = read(report[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == ssize_t(sizeof failure)) {
        result.error = describe_failure(plan, failure);
        spawn_cleanup(server);
        return result;
    }
    result.ok = true;
    return result;
}

// Polls until the server ends or the timeout passes, and reaps it at most once. A timeout, a wait
// error or a server already reaped leaves exited and signalled unset by this call.
exit_result wait_server(spawned_server& server, int timeout_ms)
{
    exit_result result;
    if (server.pid <= 0 || server.reaped)
        return result;
    const int64_t give_up = peer_now_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        int status = 0;
        const pid_t got = wait4(server.pid, &status, WNOHANG, &result.usage);
        if (got == server.pid) {
            // Once reaped, the id may be given to another process, so signal_server and
            // spawn_cleanup check this flag before using it.
            server.reaped = true;
            result.exited = WIFEXITED(status);
            result.signalled = WIFSIGNALED(status);
            // A server killed by signal 9 gives code -1 and signal 9; one that exits with 3 gives
            // code 3 and signal 0.
            result.code = result.exited ? WEXITSTATUS(status) : -1;
            result.signal = result.signalled ? WTERMSIG(status) : 0;
            return result;
        }
        if (got < 0 && errno != EINTR)
            return result;
        // Tested after the wait, so even a timeout of 0 checks the server once.
        if (peer_now_us() >= give_up)
            return result;
        peer_sleep_us(2000);
    }
}

bool signal_server(const spawned_server& server, int sig)
{
    return server.pid > 0 && !server.reaped && kill(server.pid, sig) == 0;
}

// Ends the server if it still runs, then releases what the spawn acquired. Every field is reset as
// it is released, so a second call finds nothing to do.
void spawn_cleanup(spawned_server& server)
{
    if (server.pid > 0 && !server.reaped) {
        kill(server.pid, SIGKILL);
        int status = 0;
        // SIGKILL cannot be caught, so this blocking wait needs no timeout; it is retried when a
        // signal interrupts it.
        while (waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
        }
        server.reaped = true;
    }
    if (server.read_fd >= 0)
        close(server.read_fd);
    // A pty has one descriptor in both fields. Closing it twice could hit an unrelated file that
    // another thread had just opened under the same number.
    if (server.write_fd >= 0 && server.write_fd != server.read_fd)
        close(server.write_fd);
    server.read_fd = server.write_fd = -1;
    if (!server.temp_dir.empty()) {
        std::error_code ignored;
        // The binds exist only in the child's mount namespace, so this removes the placeholders
        // and not the real files behind them. The error_code overload keeps a failed removal from
        // throwing.
        std::filesystem::remove_all(server.temp_dir, ignored);
        server.temp_dir.clear();
    }
}
