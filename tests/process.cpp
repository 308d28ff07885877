// SPDX-License-Identifier: MIT
#include "process.h"

#include "process_waits.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>

namespace {

// Reports only the name of the step, not errno; the throw unwinds to the test, so it belongs on
// the parent's side of the fork.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + " failed");
    }
}

// Changes directory one component at a time, so that a path longer than the
// system's limit can be reached.
bool change_directory_stepwise(const std::string& path) {
    if (path.starts_with('/') && chdir("/") != 0) {
        return false;
    }
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string component = path.substr(start, end - start);
        // Empty components are skipped, so "/a//b/" becomes chdir to "/", "a" and "b".
        if (!component.empty() && chdir(component.c_str()) != 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

[[noreturn]] void exec_child(const std::string& path, const run_options& options, const int in[2],
                             const int out[2], const int err[2]) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        close(fd);
    }
    if (!options.output_file.empty()) {
        const int file = open(options.output_file.c_str(), O_WRONLY);
        if (file < 0 || dup2(file, 1) < 0) {
            fail_to_start(path, ("open " + options.output_file).c_str());
        }
        close(file);
    }
    if (options.output_closed) {
        close(1);
    }
    if (options.input_closed) {
        close(0);
    }
    if (!options.working_directory.empty() &&
        !change_directory_stepwise(options.working_directory)) {
        fail_to_start(path, ("chdir " + options.working_directory).c_str());
    }
    // The test ignores SIGPIPE for itself (below); a program starts with it
    // at its default action, as with every other signal.
    default_signals();
    exec_program_with(path, options.args, options.extra_env);
}

// How long a program may run before the test gives up on it, unless it is
// seen to wait on itself sooner.
constexpr auto patience = std::chrono::seconds(60);
// How long the outputs may be quiet before the test looks at what the
// program waits for.
constexpr int quiet_ms = 50;

// Feeds the input and drains both outputs together, so that neither side can
// block on a full pipe, until the program has closed them; sets `why`
// when it does not by the deadline, or is seen, its input all given, to
// wait on itself.
void pump(pid_t pid, const std::string& input, int in_fd, int out_fd, int err_fd,
          run_result& result, std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::size_t written = 0;
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    auto drain = [](int& fd, short revents, std::string& sink) {
        if (fd < 0 || revents == 0) {
            return;
        }
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
        } else {
            close(fd);
            fd = -1;
        }
    };
    while ((out_fd >= 0 || err_fd >= 0) && why.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        const int wait_ms = static_cast<int>(std::min<long>(left.count(), quiet_ms));
        const int ready = wait_ms > 0 ? poll(fds, 3, wait_ms) : 0;
        if (ready == 0) {
            if (wait_ms <= 0) {
                why = "it did not end within " + std::to_string(patience.count()) + " seconds";
            } else if (in_fd < 0) {
                why = waits_on_itself(pid);
            }
            continue;
        }
        if (ready < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        if (in_fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            if (n < 0 || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        drain(out_fd, fds[0].revents, result.out);
        drain(err_fd, fds[1].revents, result.err);
    }
    for (const int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {  // declared by <unistd.h>
        variables.emplace_back(*e);
    }
    for (const std::string& setting : extra) {
        // The '=' stays in the prefix: "PATH=/bin" gives "PATH=", which leaves "PATHEXT=x" alone.
        // Each setting must contain one, since without it the prefix is empty and matches every
        // variable.
        const std::string name = setting.substr(0, setting.find('=') + 1);
        // This also removes an earlier setting from extra, so the last of two with the same name
        // wins.
        std::erase_if(variables, [&](const std::string& v) { return v.starts_with(name); });
        variables.push_back(setting);
    }
    return variables;
}

void default_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        signal(sig, SIG_DFL);  // fails only for the signals that cannot be caught
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void exec_program_with(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env) {
    std::vector<std::string> variables = environment_with(extra_env);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    // execve wants NULL-terminated arrays of the strings' own bytes.
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> list(strings.size() + 1, nullptr);
        std::transform(strings.begin(), strings.end(), list.begin(),
                       [](std::string& text) { return text.data(); });
        return list;
    };
    std::vector<char*> env = pointers(variables);
    std::vector<char*> argv = pointers(words);
    execve(program.c_str(), argv.data(), env.data());
    // Reached only when execve fails, because on success it does not return.
    fail_to_start(program, "execve");
}

void fail_to_start(const std::string& program, const char* step) {
    const std::string message =
        "cannot start " + program + ": " + step + ": " + std::strerror(errno) + "\n";
    // Where standard error is gone as well, the exit status alone tells.
    std::ignore = write(STDERR_FILENO, message.data(), message.size());
    _exit(127);
}

run_result run_program(const std::string& path, const run_options& options) {
    int in[2];
    int out[2];
    int err[2];
    check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
          "pipe");
    // A program that stops reading must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        exec_child(path, options, in, out, err);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    run_result result;
    std::string why;
    pump(pid, options.input, in[1], out[0], err[0], result, why);
    if (!why.empty()) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    if (!why.empty()) {
        throw std::runtime_error(path + " never ended: " + why + "; it wrote: " +
                                 visible(result.out) + "; errors: " + visible(result.err));
    }
    return result;
}

std::string visible(const std::string& bytes) {
    std::string shown;
    for (const char ch : bytes) {
        // Where char is signed, byte 0xC3 would be negative and print as ffffffc3 instead of c3.
        const auto byte = static_cast<unsigned char>(ch);
        // A newline shows as \n and still breaks the line. A backslash becomes \x5c, so a program
        // that wrote a backslash and an n shows \x5cn, distinct from a real newline.
        if (byte == '\n') {
            shown += "\\n\n";
        } else if (byte < 0x20 || byte > 0x7E || byte == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        } else {
            shown += ch;
        }
    }
    return shown;
}
