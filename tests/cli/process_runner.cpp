/*
 * Runs the quarvo-bulk executable as a child process and waits for it to end. Two of the runners
 * point the child's stdout and stderr at temporary files, which are read back and deleted once the
 * child has been reaped; the third gives it a stdout pipe without a reader and returns just the
 * exit status. Children start through posix_spawn, except where a memory limit needs work between
 * fork and exec. A launch that fails in the parent throws std::runtime_error, while the child's
 * own failure comes back as its status.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quarvo_cli_test {
namespace {

// mkstemp creates the file and writes the chosen name over the X's in place, so pattern is the
// real path on return. The file has to exist already because the children open it without O_CREAT;
// deleting it is left to slurp_and_remove.
std::string temp_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quarvo_cli_test_XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    close(fd);
    return pattern;
}

std::string slurp_and_remove(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::remove(path.c_str());
    return buffer.str();
}

// Inherited variables named in changes are skipped first and added back only if they carry a
// value, so a replaced name does not appear twice. With A=1 inherited, {A: 2} gives A=2 and {A:
// nullopt} gives no A.
std::vector<std::string> child_environment(const EnvironmentChanges& changes) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (changes.find(name) == changes.end()) {
            entries.push_back(entry);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            entries.push_back(name + "=" + *value);
        }
    }
    return entries;
}

// The result borrows the strings' buffers, so the vector must outlive it and stay unchanged until
// the child is launched. The closing null is how exec finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// Returns the raw wait status; a signal that interrupts the wait (EINTR) restarts it instead of
// abandoning the child.
int wait_for(pid_t pid) {
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    return wait_status;
}

// Needs the status of a child that has already ended, since its output files are complete only
// then.
ProcessResult collect(int wait_status, const std::string& out_path, const std::string& err_path) {
    ProcessResult result;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = slurp_and_remove(out_path);
    result.err = slurp_and_remove(err_path);
    return result;
}

}  // namespace

ProcessResult run_quarvo_bulk_with_memory_limit(const std::vector<std::string>& arguments,
                                                uint64_t address_space_bytes) {
    const std::string out_path = temp_file();
    const std::string err_path = temp_file();
    std::vector<std::string> argv_strings{QUARVO_BULK_EXE};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(argv_strings);
    // Soft and hard limit are equal, so an unprivileged child cannot raise its own limit again.
    const rlimit limit{address_space_bytes, address_space_bytes};

    // posix_spawn cannot set a limit; between fork and exec only
    // async-signal-safe calls follow.
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 ||
            dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
            setrlimit(RLIMIT_AS, &limit) != 0) {
            // _exit leaves stdio buffers copied from the parent unflushed. The caller sees a
            // failed setup or exec as status 127.
            _exit(127);
        }
        execve(QUARVO_BULK_EXE, argv.data(), environ);
        _exit(127);
    }
    return collect(wait_for(pid), out_path, err_path);
}

ProcessResult run_quarvo_bulk(const std::vector<std::string>& arguments,
                              const EnvironmentChanges& environment) {
    std::string out_path = temp_file();
    std::string err_path = temp_file();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_TRUNC,
                                     0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_TRUNC,
                                     0);

    std::vector<std::string> argv_strings{QUARVO_BULK_EXE};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_strings = child_environment(environment);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, QUARVO_BULK_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) {
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
    return collect(wait_for(pid), out_path, err_path);
}

// stdin and stderr are inherited here, so the child's messages appear among the test's own.
int run_quarvo_bulk_into_closed_pipe(const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    close(fds[0]);  // nobody reads: writes fail with EPIPE / raise SIGPIPE

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);

    // The child must start with the default SIGPIPE action whatever ours is.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal set above takes effect only with this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_strings{QUARVO_BULK_EXE};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(argv_strings);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, QUARVO_BULK_EXE, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    if (rc != 0) {
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
    const int wait_status = wait_for(pid);
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

}  // namespace quarvo_cli_test
