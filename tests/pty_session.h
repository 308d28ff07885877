// SPDX-License-Identifier: MIT
// Drives a program through a real pseudo-terminal, as a person at a shell
// would: the program runs in its own foreground process group under a small
// job-control shell, keys are typed only while it waits for one, and every
// byte it writes to the terminal is kept.
#ifndef TESTS_PTY_SESSION_H
#define TESTS_PTY_SESSION_H

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pty_options {
    std::string working_directory;           // empty: the test's own
    unsigned short columns = 250;            // the terminal's width
    bool carriage_return_as_newline = true;  // the terminal's ICRNL
    bool unprivileged = false;               // when run as root, run a copy as nobody
    std::vector<std::string> extra_env;      // "NAME=value"
    bool output_to_pipe = false;             // standard output a pipe, not the terminal
    int output_pipe_size = 0;                // with output_to_pipe, not 0: the pipe's capacity,
                                             // and the pipe is read only once the program ended
    bool errors_to_terminal = false;         // standard error the terminal, as for a shell's
                                             // prompt; errors() then stays empty
    bool input_from_pipe = false;            // standard input a pipe that stays open and empty,
                                             // as with sleep 1000 | program
    std::vector<std::string> args;           // arguments after the program name
    bool background = false;                 // started as a background job (as with &)
    unsigned char minimum_count = 1;         // the terminal's MIN
    bool nonblocking = false;                // standard input opened non-blocking
    std::vector<int> ignored_signals;        // ignored when the program starts, as nohup or a
                                             // shell's trap '' leaves them
    std::string key_reader;                  // the name of the process that reads the keys, in the
                                             // foreground job or not (a shell or setsid starts it);
                                             // empty: any in the foreground job
};

// A process of a session: one whose standard input is the session's
// terminal (or its input pipe), and what it waits for now.
struct session_process {
    pid_t pid = -1;
    pid_t group = -1;
    std::string name;
    // Asleep in a system call: to read the session's input, or to write its
    // standard output.
    enum class wait_kind { none, input, output } waits = wait_kind::none;
    bool only_the_session_wakes = false;  // nothing else ends that wait, but a signal
    bool signal_pending = false;          // a signal it does not block: it will wake
    bool output_held = false;             // its standard output takes nothing until the test
                                          // lets it
};

class pty_session {
public:
    pty_session(const std::string& program, const pty_options& options);
    ~pty_session();
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;

    // Waits until the program reads a key with canonical mode and echo off
    // (or, not in_key_mode, has read every byte typed and sleeps in any
    // wait on the terminal, a write too; with standard input a pipe, in a
    // wait on the pipe or a write); false if it ended instead.
    bool wait_for_key(bool in_key_mode = true);
    // From now on the keys are read by the process of that name (a shell,
    // the picker it starts), as with pty_options::key_reader.
    void set_key_reader(std::string name) { key_reader_ = std::move(name); }
    // Types one key (a byte, or a whole escape sequence) once the program
    // waits for it, then waits until the session has taken it in: every
    // byte read, and a process of it asleep on the terminal again, or the
    // program stopped or ended. False if the program had ended before the
    // key could be typed.
    bool press(std::string_view key);
    // Types bytes as they are, without waiting for anything.
    void type(std::string_view bytes);
    // Ends standard input, when it is a pipe: its writer closes it.
    void close_input();
    void send_signal(int sig);
    // Sends sig to the process that reads the keys, wherever it is.
    void signal_reader(int sig);
    // Waits until the program has stopped (Ctrl-Z), then lets it go on: in
    // the foreground (fg), or in the background with the terminal kept by
    // the shell (bg; kill sends its signal, then this).
    bool wait_stopped();
    void resume();
    void resume_in_background();
    // Changes the terminal's width and waits until the session has taken
    // the resize in, as press does a key.
    void resize(unsigned short columns);
    // Changes the terminal's width only (while the program is stopped).
    void set_columns(unsigned short columns);
    // Waits until the program has written at least size bytes in all.
    void wait_for_output(std::size_t size);
    // Waits until text appears in the output at or after from, and returns
    // where (npos if the program ended first).
    std::size_t wait_for_text(std::string_view text, std::size_t from = 0);
    // Waits for the program to end and reads the rest of its output.
    void finish();
    // Every wait above fails at once, throwing std::runtime_error with what
    // the terminal shows, where it can no longer succeed: the program is
    // stopped (unless the wait is for that), or a process of the session
    // waits, with nothing but the test to wake it, for input that nothing
    // typed is left to give, or to write output that the test holds back
    // (Ctrl-S, or a pipe read only at the end). Only a wait that may still
    // succeed has patience, for slow machines.

    termios settings() const;                    // the terminal's settings now
    void set_settings(const termios& settings);  // as a shell's line editor does
    termios initial() const { return initial_; }
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }
    bool ended() const { return ended_; }
    int exit_code() const;    // -1 unless it exited
    int term_signal() const;  // 0 unless a signal ended it

private:
    void pump(int timeout_ms);
    // Pumps until done() holds; throws when the wait can no longer succeed
    // or patience runs out, saying which and what the terminal shows.
    void pump_until(const std::function<bool()>& done, const std::string& failure,
                    bool stop_ends_the_wait = false);
    void read_output();
    std::size_t unread() const;  // bytes typed that no process has read yet
    bool is_input(pid_t pid, long fd, const std::function<dev_t()>& controlling) const;
    void note_wait(session_process& process, const std::function<dev_t()>& controlling) const;
    std::vector<session_process> look() const;
    bool reads_the_keys(const session_process& process) const;
    pid_t waiting_reader(bool in_key_mode) const;
    bool settled() const;
    bool output_held(pid_t pid) const;
    std::string hopeless(bool stop_ends_the_wait) const;

    int master_ = -1;
    int slave_ = -1;
    int report_ = -1;  // 'S' when stopped, 'X' and the wait status at the end
    int resume_ = -1;
    int errors_fd_ = -1;
    int output_fd_ = -1;          // standard output when it is a pipe
    int input_fd_ = -1;           // the write end of standard input when it is a pipe
    ino_t input_pipe_inode_ = 0;  // that pipe, also once its write end is closed
    bool output_stalls_ = false;
    bool input_pipe_ = false;
    bool flow_stopped_ = false;  // the terminal's output stopped (Ctrl-S)
    pid_t shell_ = -1;
    pid_t job_ = -1;  // the program, leading its own process group
    termios initial_{};
    termios final_{};  // the settings when the program ended
    std::string output_;
    std::string errors_;
    bool ended_ = false;
    bool stopped_ = false;
    int status_ = 0;
    std::string key_reader_;
    std::string scratch_;  // where a copy of the program for nobody lies
};

// Splits a key script into keys as a terminal sends them: an escape, "[" or
// "O", its parameter and intermediate bytes and a final byte (an arrow,
// Page Up's "ESC [ 5 ~"), cut short where another byte comes; an escape and
// one other byte (Alt and a key); every other byte alone.
std::vector<std::string> split_keys(std::string_view script);

struct pty_result {
    std::string output;
    std::string errors;
    int exit_code = -1;
    int term_signal = 0;
    termios initial{};
    termios after{};
    std::size_t keys_left = 0;  // keys never typed because the program ended
};

// Types the script key by key, then waits for the end.
pty_result run_in_pty(const std::string& program, std::string_view script,
                      const pty_options& options = {});

#endif
