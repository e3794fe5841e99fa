// output.cpp — where kalvo-host's results go, and what it refuses to write over.
//
// Before any traffic every output path is set against every input (the image, a reference) and
// every other output by device and inode, or, for a path that does not exist yet, by its parent
// directory's device and inode and its name. The copy is written to temporary files beside its
// targets and renamed only when complete and flushed; on a failure or a signal they are removed
// (or kept under their partial names with --keep-partial). A write error on any output, standard
// output included, is noted with its message and turns the exit status into EXIT_WRITE.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/options.h"
#include "common/output.h"

namespace tool {

namespace {

// What a path names: an existing file's device and inode, or where a new one would be made.
struct identity {
    bool exists = false;
    bool parent_known = false;
    bool regular = false;  // an existing regular file (two outputs may share /dev/null)
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // for a new file: its last component
};

identity identify(const std::string& path)
{
    identity id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.regular = S_ISREG(st.st_mode);
        return id;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    id.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (::stat(dir.c_str(), &st) == 0) {
        id.parent_known = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

bool same(const identity& a, const identity& b)
{
    if (a.exists != b.exists)
        return false;
    if (a.exists)
        return a.dev == b.dev && a.ino == b.ino;
    return a.parent_known && b.parent_known && a.dev == b.dev && a.ino == b.ino && a.name == b.name;
}

// The temporary files the signal handler removes: fixed storage, as a handler may not allocate.
constexpr int MAX_TEMPS = 4;
char temp_paths[MAX_TEMPS][PATH_MAX];
volatile sig_atomic_t temp_used[MAX_TEMPS];
volatile sig_atomic_t keep_partial_on_signal = 0;
volatile pid_t server_pid = 0;
bool handlers_installed = false;

void write_stderr(const char* text)
{
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void on_fatal_signal(int sig)
{
    for (int k = 0; k < MAX_TEMPS; ++k)
        if (temp_used[k] && !keep_partial_on_signal)
            ::unlink(temp_paths[k]);
    if (server_pid > 0)
        ::kill(server_pid, SIGKILL);
    write_stderr(sig == SIGINT    ? "\nkalvo-host: interrupted"
                 : sig == SIGTERM ? "\nkalvo-host: terminated"
                                  : "\nkalvo-host: hung up");
    bool kept = false;
    for (int k = 0; k < MAX_TEMPS; ++k) {
        if (!temp_used[k] || !keep_partial_on_signal)
            continue;
        write_stderr(kept ? " " : "; the partial copy is kept: ");
        write_stderr(temp_paths[k]);
        kept = true;
    }
    write_stderr(kept ? "\n" : "; no copy written\n");
    ::_exit(128 + sig);
}

sigset_t fatal_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Signals held off while the list of temporary files and the files themselves change together.
struct signals_blocked {
    sigset_t old;
    signals_blocked()
    {
        sigset_t set = fatal_signals();
        ::sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~signals_blocked() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
};

void install_handlers()
{
    if (handlers_installed)
        return;
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sa.sa_mask = fatal_signals();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored already stays ignored: under nohup, or check-host's hang-up, which
        // is the host's end and must not cost the report being written.
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &sa, nullptr);
    }
    handlers_installed = true;
}

std::string first_write_error;

bool write_all(int fd, const uint8_t* bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

}  // namespace

int check_paths(const std::vector<named_path>& inputs, const std::vector<named_path>& outputs)
{
    std::vector<identity> in, out;
    for (const named_path& p : inputs)
        in.push_back(identify(p.path));
    for (const named_path& p : outputs)
        out.push_back(p.path == "-" ? identity() : identify(p.path));
    for (size_t k = 0; k < outputs.size(); ++k) {
        if (outputs[k].path.empty() || outputs[k].path == "-")
            continue;
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (in[i].exists && same(out[k], in[i])) {
                std::fprintf(stderr, "kalvo-host: %s %s is %s %s; refusing to write over an input\n",
                             outputs[k].role, outputs[k].path.c_str(), inputs[i].role,
                             inputs[i].path.c_str());
                return EXIT_USAGE;
            }
        }
        for (size_t j = 0; j < k; ++j) {
            if (!outputs[j].path.empty() && outputs[j].path != "-" && same(out[k], out[j]) &&
                (out[k].regular || !out[k].exists)) {
                std::fprintf(stderr, "kalvo-host: %s %s and %s %s are the same file\n",
                             outputs[j].role, outputs[j].path.c_str(), outputs[k].role,
                             outputs[k].path.c_str());
                return EXIT_USAGE;
            }
        }
    }
    // Standard output redirected into an input (">>" leaves it whole until written to).
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        identity stdout_id;
        stdout_id.exists = true;
        stdout_id.dev = st.st_dev;
        stdout_id.ino = st.st_ino;
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (in[i].exists && same(stdout_id, in[i])) {
                std::fprintf(stderr, "kalvo-host: standard output is %s %s; refusing to write over an "
                                     "input\n",
                             inputs[i].role, inputs[i].path.c_str());
                return EXIT_USAGE;
            }
        }
    }
    return EXIT_OK;
}

int check_image_size(const std::string& image)
{
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) {
        std::fprintf(stderr, "kalvo-host: %s: %s\n", image.c_str(), std::strerror(errno));
        return EXIT_USAGE;
    }
    if (uint64_t(st.st_size) >= MAX_IMAGE_BYTES) {
        std::fprintf(stderr,
                     "kalvo-host: %s: %llu bytes; the protocol's open carries the image size in 32 "
                     "bits, so an image must be smaller than 4 GiB (4,294,967,296 bytes)\n",
                     image.c_str(), (unsigned long long)st.st_size);
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

int refuse(const std::string& message)
{
    std::fprintf(stderr, "kalvo-host: %s\n", message.c_str());
    return EXIT_USAGE;
}

int check_command_paths(const tool_options& options, const std::vector<named_path>& inputs,
                        std::vector<named_path> outputs)
{
    int code = EXIT_OK;
    for (const named_path& p : inputs) {
        if (std::strcmp(p.role, "the image") == 0) {
            code = check_image_size(p.path);
            if (code != EXIT_OK)
                return code;
        }
    }
    if (!options.trace_path.empty())
        outputs.push_back({"--trace", options.trace_path});
    code = check_paths(inputs, outputs);
    if (code != EXIT_OK || options.force)
        return code;
    // As chdman does: what a person made before is not replaced without being asked. A device or a
    // FIFO is written as it is, so it is no file to lose.
    for (const named_path& p : outputs) {
        struct stat st {};
        if (p.path.empty() || p.path == "-" || ::stat(p.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::fprintf(stderr, "kalvo-host: %s %s exists; --force writes over it\n", p.role, p.path.c_str());
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

void note_write_error(const std::string& what, int error)
{
    if (!first_write_error.empty())
        return;
    first_write_error = what + ": " + std::strerror(error);
    std::fprintf(stderr, "kalvo-host: cannot write %s\n", first_write_error.c_str());
}

bool write_failed()
{
    return !first_write_error.empty();
}

int finish_output(int code)
{
    errno = 0;
    bool failed = std::fflush(stdout) != 0;
    if (failed || std::ferror(stdout))
        note_write_error("standard output", errno ? errno : EIO);
    if (!write_failed())
        return code;
    return code == EXIT_OK || code == EXIT_MISMATCH || code == EXIT_DAMAGED ? EXIT_WRITE : code;
}

int print_stdout(const std::string& text)
{
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        note_write_error("standard output", errno ? errno : EIO);
        return EXIT_WRITE;
    }
    return EXIT_OK;
}

void set_signal_server(pid_t pid)
{
    server_pid = pid;
}

output_files::~output_files()
{
    discard();
}

int output_files::add(const std::string& target, std::string& error)
{
    install_handlers();
    ::signal(SIGPIPE, SIG_IGN);  // a closed pipe on --out - is a write error, not a silent end
    output_file f;
    f.target = target;
    if (target == "-") {
        f.fd = ::dup(STDOUT_FILENO);
        if (f.fd < 0) {
            error = std::string("standard output: ") + std::strerror(errno);
            return -1;
        }
        // Whatever else would go to standard output (the summary, the JSON) goes to standard error.
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        f.is_stdout = true;
        f.is_stream = true;
        files.push_back(f);
        return int(files.size() - 1);
    }
    // A device or a pipe (/dev/null, /dev/full, a FIFO) is written as it is: a temporary file
    // renamed over it would replace the device node.
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            error = target + ": is a directory";
            return -1;
        }
        f.fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (f.fd < 0) {
            error = target + ": " + std::strerror(errno);
            return -1;
        }
        f.is_stream = true;
        files.push_back(f);
        return int(files.size() - 1);
    }
    signals_blocked hold;
    int slot = -1;
    for (int k = 0; k < MAX_TEMPS && slot < 0; ++k)
        if (!temp_used[k])
            slot = k;
    std::string pattern = target + ".partial-XXXXXX";
    if (slot < 0 || pattern.size() >= PATH_MAX) {
        error = target + ": name too long";
        return -1;
    }
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    f.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (f.fd < 0) {
        error = target + ": " + std::strerror(errno);
        return -1;
    }
    f.temp = name.data();
    // mkostemp makes it 0600; the copy gets what a new file gets, or the mode of the one it
    // replaces (--force), as an editor saving over a file keeps it.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(f.fd, exists ? st.st_mode & 07777 : 0666 & ~mask);
    std::memcpy(temp_paths[slot], f.temp.c_str(), f.temp.size() + 1);
    temp_used[slot] = 1;
    f.slot = slot;
    files.push_back(f);
    return int(files.size() - 1);
}

void output_files::keep_partial(bool keep)
{
    keep_partial_on_signal = keep;
    keep_on_failure = keep;
}

bool output_files::write(int index, const void* bytes, size_t length)
{
    output_file& f = files[size_t(index)];
    if (f.failed)
        return false;
    if (!write_all(f.fd, static_cast<const uint8_t*>(bytes), length)) {
        f.failed = true;
        note_write_error(f.is_stdout ? std::string("standard output") : f.target, errno);
        return false;
    }
    return true;
}

bool output_files::commit()
{
    // Everything on disk first, then the names, the bin before the cue that refers to it.
    for (output_file& f : files) {
        if (f.failed)
            return false;
        if (!f.is_stream && ::fsync(f.fd) != 0) {
            note_write_error(f.target, errno);
            return false;
        }
    }
    signals_blocked hold;
    for (output_file& f : files) {
        int fd = f.fd;
        f.fd = -1;
        if (::close(fd) != 0) {
            note_write_error(f.is_stdout ? std::string("standard output") : f.target, errno);
            return false;
        }
    }
    for (output_file& f : files) {
        if (f.is_stream)
            continue;
        if (::rename(f.temp.c_str(), f.target.c_str()) != 0) {
            note_write_error(f.target, errno);
            return false;
        }
        temp_used[f.slot] = 0;
        f.temp.clear();
        size_t slash = f.target.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : f.target.substr(0, slash);
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    committed = true;
    return true;
}

void output_files::discard()
{
    signals_blocked hold;
    bool kept = false;
    for (output_file& f : files) {
        if (f.fd >= 0)
            ::close(f.fd);
        f.fd = -1;
        if (!f.temp.empty()) {
            if (keep_on_failure) {
                if (!kept)
                    std::fprintf(stderr, "kalvo-host: the partial copy is kept:");
                std::fprintf(stderr, " %s", f.temp.c_str());
                kept = true;
            } else {
                ::unlink(f.temp.c_str());
            }
            temp_used[f.slot] = 0;
            f.temp.clear();
        }
    }
    if (kept)
        std::fprintf(stderr, "\n");
    files.clear();
}

}  // namespace tool
