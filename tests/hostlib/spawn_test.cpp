// The sandboxed spawn, exercised with a shell in place of the server: the
// shell reports what it sees of printk, /dev and its standard input, so the
// namespace is checked without anything writing to the protected files.

#include "emulation.h"
#include "host/spawn.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The timeout applies to each poll, so it limits the silence between chunks and not the total
// time. Whatever has arrived is returned on timeout, end of file or error alike, so a caller sees
// a timeout only as missing output.
std::string read_until_closed(int fd, int timeout_ms)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A hangup also makes poll return a positive count, so revents needs no look: the read
        // that follows drains what is left and then ends the loop.
        if (poll(&p, 1, timeout_ms) <= 0)
            return text;
        const ssize_t r = read(fd, buffer, sizeof buffer);
        if (r <= 0)  // a pty master reads EIO once the slave is gone
            return text;
        text.append(buffer, size_t(r));
    }
}

// Device and inode in the same "dev:ino" form that the scripts print with stat -Lc %d:%i, so the
// two sides compare as plain strings. A bind mount shows the inode of its source, which is how a
// covered path is told from the real one. Symbolic links are followed, as with -L, and any stat
// failure reads as "missing".
std::string identity_of(const std::string& path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A final newline adds no empty entry: "a\nb\n" gives two lines. A carriage return would stay in
// the line, so the exact comparisons on pty output also rely on newlines arriving untranslated.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

spawn_options shell(const std::string& script, spawn_transport transport)
{
    spawn_options options;
    options.server_path = "/bin/sh";
    options.args = {"-c", script};
    options.transport = transport;
    return options;
}

// Starts the shell; skips the test when this machine allows no namespace.
#define SPAWN_OR_SKIP(result, options)                                                   \
    spawn_result result = spawn_server(options);                                         \
    if (!result.ok && result.error.find("unshare") != std::string::npos)                 \
        GTEST_SKIP() << result.error;                                                    \
    ASSERT_TRUE(result.ok) << result.error

TEST(Spawn, ProtectedFilesAreCoveredInsideTheNamespace)
{
    for (spawn_transport transport : {SPAWN_PIPES, SPAWN_PTY}) {
        SCOPED_TRACE(transport == SPAWN_PTY ? "pty" : "pipes");
        // The script prints printk's identity first, then one named line for each memory device
        // that exists. Exit code 3 is neither success nor a usual shell failure, so finding it
        // later shows that the shell's own status came through. A skip in the macro returns from
        // the whole test, not just from this pass.
        SPAWN_OR_SKIP(started, shell("stat -Lc %d:%i /proc/sys/kernel/printk;"
                                     "for f in /dev/mem /dev/gpiomem; do"
                                     "  [ -e $f ] && stat -Lc \"$f %d:%i\" $f; done; exit 3",
                                     transport));
        spawned_server& server = started.server;
        const std::vector<std::string> lines = lines_of(read_until_closed(server.read_fd, 5000));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], identity_of(server.printk_path));
        // identity_of runs in the test process, outside the namespace, so this also shows that the
        // cover did not reach the machine's own printk.
        EXPECT_NE(lines[0], identity_of("/proc/sys/kernel/printk"));
        // On a machine with neither device the loop does not run. A line such as "/dev/mem 5:12"
        // is cut at the space to learn which fake it must match.
        for (size_t i = 1; i < lines.size(); ++i) {
            const std::string name = lines[i].substr(0, lines[i].find(' '));
            const std::string fake = name == "/dev/mem" ? server.mem_path : server.gpiomem_path;
            EXPECT_EQ(lines[i], name + " " + identity_of(fake));
        }
        const exit_result done = wait_server(server, 5000);
        EXPECT_TRUE(done.exited);
        EXPECT_EQ(done.code, 3);
        // Copied first, so the check does not depend on what spawn_cleanup leaves in the server.
        const std::string temp = server.temp_dir;
        spawn_cleanup(server);
        EXPECT_EQ(identity_of(temp), "missing");
    }
}

TEST(Spawn, RefusesBeforeExecWhenABindFails)
{
    char dir[] = "/tmp/kalvo-spawn-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/ran", target = std::string(dir) + "/target";
    std::ofstream(target) << "target\n";
    spawn_options options = shell("touch " + marker, SPAWN_PIPES);
    // The target exists and only the source is absent, so the source is what makes the bind fail.
    options.binds.push_back({"/nonexistent/kalvo-source", target});
    spawn_result started = spawn_server(options);
    EXPECT_FALSE(started.ok);
    // Where unshare itself is refused the bind is never reached, so only the message check is
    // dropped; the other expectations hold either way.
    if (started.error.find("unshare") == std::string::npos) {
        EXPECT_NE(started.error.find("bind /nonexistent/kalvo-source over " + target), std::string::npos)
            << started.error;
    }
    // Gives a shell that was started by mistake time to create the marker, since checking at once
    // could miss it.
    usleep(50000);
    EXPECT_EQ(identity_of(marker), "missing");
    // Holds when there is no pid or the child was already reaped, so a failed spawn leaves no
    // zombie to its caller.
    EXPECT_EQ(started.server.pid > 0 && !started.server.reaped, false);
    std::filesystem::remove_all(dir);
}

// Makes unshare fail with EPERM for this process and its children, as on a
// machine that grants no namespace at all.
bool forbid_unshare()
{
    // Loads the system call number; on a match with unshare the jump skips nothing and returns
    // EPERM, otherwise it skips one instruction and allows the call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    // The order matters: without no_new_privs an unprivileged process may not install a filter.
    // Neither setting can be undone, so this belongs in a child that is about to exit.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(Spawn, RefusesCleanlyWithoutNamespacePrivilege)
{
    char dir[] = "/tmp/kalvo-spawn-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/ran";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Assertions made here would not reach the parent, so the result travels as an exit code: 0
    // for a clean refusal, 1 for a wrong one, 2 when the filter could not be installed. _exit
    // keeps the copied test runner from running its exit handlers.
    if (child == 0) {
        if (!forbid_unshare())
            _exit(2);
        for (spawn_transport transport : {SPAWN_PTY, SPAWN_PIPES}) {
            const spawn_result r = spawn_server(shell("touch " + marker, transport));
            const bool clean = !r.ok && r.error.find("unshare") != std::string::npos &&
                               r.server.read_fd < 0 && r.server.temp_dir.empty();
            if (!clean)
                _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
        SKIP_UNDER_EMULATOR("a spawn where unshare is refused (seccomp filters are refused)");
        GTEST_SKIP() << "no seccomp here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "spawn did not fail cleanly";
    usleep(50000);
    EXPECT_EQ(identity_of(marker), "missing");
    rmdir(dir);
}

// The node needs mknod, so root; without it the private /dev is checked with
// the pty slave as standard input.
TEST(Spawn, PrivateDevAndANamedUartNode)
{
    const bool root = geteuid() == 0;
    char fake[] = "/tmp/kalvo-gpiomem-XXXXXX";
    const int fd = mkstemp(fake);
    ASSERT_GE(fd, 0);
    close(fd);
    // Four lines come back: the terminal behind standard input, the names in /dev joined into one
    // line, the identity of gpiomem, and proof that /dev/null accepts a write.
    spawn_options options = shell("readlink /proc/self/fd/0; ls /dev | tr '\\n' ' '; echo;"
                                  "stat -Lc %d:%i /dev/gpiomem; echo ok > /dev/null && echo null-ok",
                                  SPAWN_PTY);
    options.private_dev = true;
    options.dev_files.push_back({fake, "gpiomem"});
    if (root)
        options.tty_node_name = "ttyAMA0";
    SPAWN_OR_SKIP(started, options);
    spawned_server& server = started.server;
    const std::vector<std::string> lines = lines_of(read_until_closed(server.read_fd, 5000));
    ASSERT_EQ(lines.size(), 4u);
    if (root) {
        EXPECT_EQ(server.tty_path, "/dev/ttyAMA0");
        EXPECT_EQ(lines[0], "/dev/ttyAMA0");
    } else {
        EXPECT_EQ(lines[0], server.tty_path);
    }
    std::istringstream listing(lines[1]);
    std::vector<std::string> entries;
    for (std::string entry; listing >> entry;)
        entries.push_back(entry);
    // The whole listing is compared, so a device leaking in from the machine fails the test just
    // as a missing one does. Both sides are sorted here because the order of ls depends on the
    // locale.
    std::vector<std::string> expected = {"gpiomem", "null", "ptmx", "pts", "urandom", "zero"};
    if (root)
        expected.push_back("ttyAMA0");
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(lines[2], identity_of(fake));
    EXPECT_EQ(lines[3], "null-ok");
    EXPECT_EQ(wait_server(server, 5000).code, 0);
    spawn_cleanup(server);
    unlink(fake);
}

// A directory that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> listing_of(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> words_of(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    std::sort(words.begin(), words.end());
    return words;
}

// A bind target this machine lacks (a driver file under another name, a directory that is not
// there at all) is made inside the namespace, and whatever stood beside it stays in sight; the
// real directories are left as they were.
TEST(Spawn, MissingBindTargetsAreMadeInTheNamespace)
{
    char dir[] = "/tmp/kalvo-spawn-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string real = dir, fake = real + "/fake-source", kept = real + "/kept";
    std::ofstream(fake) << "fake\n";
    std::ofstream(kept) << "kept\n";
    // The link is relative, so it resolves to whatever "kept" stands beside it in the namespace.
    ASSERT_EQ(symlink("kept", (real + "/link").c_str()), 0);
    const std::string proc_dir = "/proc/tty/driver", proc_target = proc_dir + "/kalvo-spawn-test";
    std::vector<std::string> proc_expected = listing_of(proc_dir);
    proc_expected.push_back("kalvo-spawn-test");
    std::sort(proc_expected.begin(), proc_expected.end());
    const std::vector<std::string> real_before = listing_of(real);

    // cat prints five one-line files and ls adds one joined line, which makes the six lines
    // expected below.
    spawn_options options = shell("cat " + real + "/new/deeper/fake " + real + "/kept " + real +
                                      "/link /dev/kalvo-extra " + proc_target +
                                      "; ls " + proc_dir + " | tr '\\n' ' '; echo",
                                  SPAWN_PIPES);
    options.private_dev = true;
    options.binds = {{fake, real + "/new/deeper/fake"}, {fake, "/dev/kalvo-extra"}, {fake, proc_target}};
    SPAWN_OR_SKIP(started, options);
    spawned_server& server = started.server;
    const std::vector<std::string> lines = lines_of(read_until_closed(server.read_fd, 5000));
    EXPECT_EQ(wait_server(server, 5000).code, 0);
    spawn_cleanup(server);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "fake") << "two directories deep in a directory of this machine";
    EXPECT_EQ(lines[1], "kept");
    EXPECT_EQ(lines[2], "kept") << "a symbolic link beside the target";
    EXPECT_EQ(lines[3], "fake") << "in the private /dev";
    EXPECT_EQ(lines[4], "fake") << "under /proc";
    EXPECT_EQ(words_of(lines[5]), proc_expected) << "the driver files beside it stay in sight";
    // A leftover "new" directory would show up here, as the missing parents start at this level.
    EXPECT_EQ(listing_of(real), real_before);
    EXPECT_EQ(identity_of(proc_target), "missing");
    std::filesystem::remove_all(real);
}

TEST(Spawn, WaitTimesOutAndSignalsReachTheServer)
{
    // With exec, sleep takes over the shell's pid, so the signal reaches it directly instead of
    // ending a shell and leaving sleep behind.
    SPAWN_OR_SKIP(started, shell("exec sleep 30", SPAWN_PIPES));
    spawned_server& server = started.server;
    // Sleep runs far longer than 50 ms, so this wait has to time out, and it must leave the child
    // running and unreaped for the signal that follows.
    EXPECT_FALSE(wait_server(server, 50).exited);
    EXPECT_TRUE(signal_server(server, SIGTERM));
    const exit_result done = wait_server(server, 5000);
    EXPECT_TRUE(done.signalled);
    EXPECT_EQ(done.signal, SIGTERM);
    EXPECT_FALSE(signal_server(server, SIGTERM));  // reaped: never a stray pid
    spawn_cleanup(server);
}

}  // namespace
