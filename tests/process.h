// SPDX-License-Identifier: MIT
// Runs a built program as a user would from a shell, with pipes for its
// standard streams, and reports what it wrote and how it ended.
#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <string>
#include <vector>

struct run_result {
    std::string out;
    std::string err;
    int exit_code = -1;   // -1 unless the program exited
    int term_signal = 0;  // the signal that ended it, else 0
};

struct run_options {
    std::string input;                   // written to its standard input
    std::vector<std::string> extra_env;  // "NAME=value" added to environ
    std::string working_directory;       // empty: the test's own
    std::vector<std::string> args;       // arguments after the program name
    std::string output_file;             // standard output opened on this file instead
    bool output_closed = false;          // standard output not open at all
    bool input_closed = false;           // standard input not open at all
};

// This process's environment with each "NAME=value" of extra put in place of
// the variable of that name, or added.
std::vector<std::string> environment_with(const std::vector<std::string>& extra);

// Ends this (child) process with status 127 after saying on its standard
// error what could not be done and why (errno), so that a run that never
// started shows as such instead of as empty output.
[[noreturn]] void fail_to_start(const std::string& program, const char* step);

// Puts every signal of this (child) process back at its default action and
// unblocks it, as a shell at a terminal starts a program: whatever the test
// itself was started with (SIGINT ignored, as for a command run with & from
// a script, say) is not what the program under test starts with.
void default_signals();

// Replaces this (child) process with program, given args after its name and
// the environment with extra_env in place; fails to start if that fails.
[[noreturn]] void exec_program_with(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& extra_env);

// Runs the program at path to its end. Throws std::runtime_error, the
// program killed, when it has not closed its outputs within a minute, or
// sooner when, its input all given, it sleeps in a wait that only it could
// end: a test fails on a hung program, where it would hang with it.
run_result run_program(const std::string& path, const run_options& options = {});

// A printable rendering of bytes for failure messages: control bytes and
// bytes above 0x7E become \xNN escapes, so two outputs can be compared by eye.
std::string visible(const std::string& bytes);

#endif
