// SPDX-License-Identifier: MIT
// Drives pcd, the shell function installed with pathpick, and its key
// bindings as their users meet them: in bash, zsh, dash, mksh and fish on a
// real pseudo-terminal, from the installed tree, comparing what the
// terminal shows and where the shell ends up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pathpick_support.h"
#include "process.h"
#include "pty_session.h"

namespace {

namespace fs = std::filesystem;

// ---- pcd, the installed shell function ----------------------------------

// The tree installed from this build (ctest's install_for_tests), or the
// one PATHPICK_INSTALLED_TREE names (an unpacked Debian package's usr/).
const std::string installed = std::getenv("PATHPICK_INSTALLED_TREE") != nullptr
                                  ? std::getenv("PATHPICK_INSTALLED_TREE")
                                  : INSTALLED_TREE;

// A shell as a user's interactive one behaves for pcd's sake: it survives
// Ctrl-C and Ctrl-Z itself (by catching them, so that what it starts gets
// the default action), then reports pcd's status and where it is, in hex.
struct shell_case {
    const char* name;
    const char* shell;
    std::vector<std::string> options;  // no start-up files; the script comes next
    std::string enable;                // how a user enables pcd, with @ for the tree
    std::string script;                // the rest of the script around pcd
};

const std::string sh_report =
    "pcd\n"
    "rc=$?\n"
    "printf 'status %s in ' \"$rc\"; printf '%s' \"$PWD\" | od -An -tx1 | tr -d ' \\n'; echo\n";
const std::string sh_script = "trap : INT TSTP\n" + sh_report;

const shell_case shells[] = {
    {"bash",
     "/bin/bash",
     {"--norc", "--noprofile", "-c"},
     ". @/share/pathpick/pcd.sh\n",
     sh_script},
    {"zsh", "/usr/bin/zsh", {"-f", "-c"}, ". @/share/pathpick/pcd.sh\n", sh_script},
    // Interactive, where zsh runs no comment (no INTERACTIVE_COMMENTS) and
    // survives Ctrl-Z by itself.
    {"zsh -i",
     "/usr/bin/zsh",
     {"-f", "-i", "-c"},
     ". @/share/pathpick/pcd.sh\n",
     "trap : INT\n" + sh_report},
    {"dash", "/usr/bin/dash", {"-c"}, ". @/share/pathpick/pcd.sh\n", sh_script},
    {"mksh", "/usr/bin/mksh", {"-c"}, ". @/share/pathpick/pcd.sh\n", sh_script},
    // fish catches no Ctrl-Z when it runs a script, so it starts with
    // Ctrl-Z ignored, which it does not hand on to what it starts.
    {"fish",
     "/bin/sh",
     {"-c", "trap '' TSTP && exec fish --no-config -c \"$1\"", "sh"},
     "source @/share/fish/vendor_functions.d/pcd.fish\n",
     "function caught --on-signal INT; end\n"
     "pcd\n"
     "printf 'status %s in ' $status; printf '%s' $PWD | od -An -tx1 | tr -d ' \\n'; echo\n"},
    // With its start-up files, where universal variables are kept.
    {"fish with universal variables",
     "/bin/sh",
     {"-c", "trap '' TSTP && exec fish -c \"$1\"", "sh"},
     "source @/share/fish/vendor_functions.d/pcd.fish\n",
     "function caught --on-signal INT; end\n"
     "pcd\n"
     "printf 'status %s in ' $status; printf '%s' $PWD | od -An -tx1 | tr -d ' \\n'; echo\n"},
};

// The installed tree as a word of the shell's command line, for the '@' of
// the lines that enable pcd: the tree may lie under a path with spaces.
std::string tree_word(const std::string& shell_name) {
    return shell_name.starts_with("fish") ? fish_word(installed) : sh_word(installed);
}

// Whether the shell of sh is installed; the test is skipped when it is not.
bool installed_shell(const shell_case& sh) {
    const std::string name = std::string(sh.name).substr(0, std::string(sh.name).find(' '));
    if (access(("/usr/bin/" + name).c_str(), X_OK) == 0) {
        return true;
    }
    skip_missing_shell(name);
    return false;
}

// One use of pcd: in a directory of its own holding `dirs`, keys typed (a
// Ctrl-Z or Ctrl-C typed as such), then what the picker shows, what pcd says
// and where the shell is. '@' stands for the case's directory.
struct pcd_case {
    const char* name;
    std::vector<std::string> dirs;
    std::vector<std::string> keys;
    std::vector<std::string> lines;
    std::string ending;
    std::string errors;
    int status;  // pcd's, in a shell that traps Ctrl-C
    std::string now_in;
};

const std::string hostile = "evil\x1b]0;owned\x07\x1b[2J";
const std::string hostile_shown = "evil?]0;owned??[2J";
const std::string hostile_escaped = "evil\\0033]0;owned\\0007\\0033[2J";
const std::string spaced = "-a \"quoted\" $(echo hi) * name \u65e5\u672c";

const pcd_case pcd_cases[] = {
    {.name = "only the last line counts, its prefix stripped once",
     .dirs = {"a Selected directory: b", "b"},
     .keys = {down, "\n"},
     .lines = {"@", "@/a Selected directory: b"},
     .ending = chosen("@/a Selected directory: b"),
     .errors = "",
     .status = 0,
     .now_in = "@/a Selected directory: b"},
    {.name = "of a look-alike pair, exactly the one picked is entered",
     .dirs = {"a\tb", "a?b"},
     .keys = {down, "\n"},
     .lines = {"@", "@/a?b"},
     .ending = chosen("@/a\\0011b"),
     .errors = "",
     .status = 0,
     .now_in = "@/a\tb"},
    {.name = "a two-byte control character is entered",
     .dirs = {"x\u0085y"},
     .keys = {down, "\n"},
     .lines = {"@", "@/x?y"},
     .ending = chosen("@/x\\0302\\0205y"),
     .errors = "",
     .status = 0,
     .now_in = "@/x\u0085y"},
    {.name = "what? beside whatup is entered",
     .dirs = {"what?", "whatup"},
     .keys = {down, "\n"},
     .lines = {"@", "@/what?"},
     .ending = chosen("@/what?"),
     .errors = "",
     .status = 0,
     .now_in = "@/what?"},
    {.name = "a name that is the byte 0xFF, beside bin and src, is entered",
     .dirs = {"\xff", "bin", "src"},
     .keys = {down, down, down, "\n"},
     .lines = {"@", "@/bin", "@/src", "@/?"},
     .ending = chosen("@/\\0377"),
     .errors = "",
     .status = 0,
     .now_in = "@/\xff"},
    {.name = "a backslash, a tab and a trailing newline are entered",
     .dirs = {"back\\\tslash\n"},
     .keys = {down, "\n"},
     .lines = {"@", "@/back\\?slash?"},
     .ending = chosen("@/back\\\\\\0011slash\\0012"),
     .errors = "",
     .status = 0,
     .now_in = "@/back\\\tslash\n"},
    {.name = "a literal question mark, alone, is entered",
     .dirs = {"Alpha", "Who?"},
     .keys = {down, down, "\n"},
     .lines = {"@", "@/Alpha", "@/Who?"},
     .ending = chosen("@/Who?"),
     .errors = "",
     .status = 0,
     .now_in = "@/Who?"},
    {.name = "spaces, quotes, $( ), * and a leading dash are entered as they are",
     .dirs = {spaced},
     .keys = {down, "\n"},
     .lines = {"@", "@/" + spaced},
     .ending = chosen("@/" + spaced),
     .errors = "",
     .status = 0,
     .now_in = "@/" + spaced},
    {.name = "escape sequences in a name never reach the terminal",
     .dirs = {hostile},
     .keys = {down, "\n"},
     .lines = {"@", "@/" + hostile_shown},
     .ending = chosen("@/" + hostile_escaped),
     .errors = "",
     .status = 0,
     .now_in = "@/" + hostile},
    {.name = "the directory it is in, picked at once, is a pick",
     .dirs = {"b"},
     .keys = {"\n"},
     .lines = {"@"},
     .ending = chosen("@"),
     .errors = "",
     .status = 0,
     .now_in = "@"},
    {.name = "q changes nothing",
     .dirs = {"b"},
     .keys = {down, "q"},
     .lines = {"@", "@/b"},
     .ending = cancelled,
     .errors = "",
     .status = 1,
     .now_in = "@"},
    {.name = "Ctrl-C changes nothing and shows the cursor",
     .dirs = {"b"},
     .keys = {down, "\x03"},
     .lines = {"@", "@/b"},
     .ending = show,
     .errors = "",
     .status = 130,
     .now_in = "@"},
    {.name = "Ctrl-Z does nothing",
     .dirs = {"b"},
     .keys = {down, "\x1a", "\n"},
     .lines = {"@", "@/b"},
     .ending = chosen("@/b"),
     .errors = "",
     .status = 0,
     .now_in = "@/b"},
};

// Runs one case in one shell; the shell's report line, taken out of the
// output, gives pcd's status and where the shell ended up.
void run_pcd_case(const shell_case& sh, const pcd_case& c, const std::string& root) {
    pty_options options = in_directory(root);
    options.args = sh.options;
    const std::string script = rooted(sh.enable, tree_word(sh.name)) + sh.script;
    options.args.push_back(script);
    options.key_reader = "pathpick";  // fish polls its terminal too
    const temp_tree home;             // for what fish keeps there
    options.extra_env = {"PATH=" + installed + "/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                         "HOME=" + home.root(), "TERM=dumb"};
    pty_session terminal(sh.shell, options);
    try {
        for (const std::string& key : c.keys) {
            if (key == "\x1a" || key == "\x03") {
                // The line drawn last has reached the terminal: the signal
                // goes to the whole job, which may pass the picker's output
                // on (tee), and must not cut that short.
                ASSERT_NE(terminal.wait_for_text("\r\x1b[K" + rooted(c.lines.back(), root)),
                          std::string::npos);
                ASSERT_TRUE(terminal.wait_for_key());
                terminal.type(key);
            } else {
                ASSERT_TRUE(terminal.press(key))
                    << "the picker ended before the key; the terminal shows: "
                    << visible(terminal.output()) << "; errors: " << visible(terminal.errors());
            }
        }
        terminal.finish();
    } catch (const std::runtime_error& e) {
        FAIL() << e.what();
    }
    // An interactive fish turns on the terminal's newline translation, which
    // the picker's own bytes never ask for: "\r\n" is a newline.
    std::string output = terminal.output();
    for (std::size_t at = output.find("\r\n"); at != std::string::npos;
         at = output.find("\r\n", at)) {
        output.erase(at, 1);
    }
    const std::size_t report = output.rfind("status ");
    ASSERT_NE(report, std::string::npos) << visible(output);
    const std::string line = output.substr(report);
    output.erase(report);
    const std::string in = " in " + hex_of(rooted(c.now_in, root)) + "\n";
    EXPECT_EQ(line, "status " + std::to_string(c.status) + in);
    EXPECT_EQ(visible(output), visible(session(rooted(c.lines, root), rooted(c.ending, root))));
    EXPECT_EQ(visible(terminal.errors()), visible(rooted(c.errors, root)));
}

// The first example of a manual page's EXAMPLES, as the reader types it.
// The lines of an example block (.EX to .EE) read from in, as the reader
// of the page types them.
std::string example_block(std::istream& in) {
    const std::pair<std::string, std::string> escapes[] = {
        {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\-", "-"}, {"\\e", "\\"}, {"\\&", ""}};
    std::string example;
    std::string line;
    while (std::getline(in, line) && line != ".EE") {
        for (const auto& [escape, text] : escapes) {
            for (std::size_t at = line.find(escape); at != std::string::npos;
                 at = line.find(escape, at + text.size())) {
                line.replace(at, escape.size(), text);
            }
        }
        example += line + "\n";
    }
    return example;
}

std::string manual_example(const std::string& page) {
    std::ifstream in(page);
    std::string line;
    while (std::getline(in, line) && line != ".SH EXAMPLES") {
    }
    while (std::getline(in, line) && line != ".EX") {
    }
    return example_block(in);
}

// The example block of a manual page whose first line is `first`, or "".
std::string manual_block(const std::string& page, const std::string& first) {
    std::ifstream in(page);
    std::string line;
    while (std::getline(in, line)) {
        if (line == ".EX") {
            std::string block = example_block(in);
            if (block.starts_with(first + "\n")) {
                return block;
            }
        }
    }
    return "";
}

// The script of pathpick(1)'s EXAMPLES, run by sh on a terminal, goes into
// exactly the directory picked, whatever its name holds.
TEST(PcdShellFunction, ManualExampleGoesToThePick) {
    const std::string example = manual_example(PATHPICK_MANUAL);
    ASSERT_NE(example.find("pathpick"), std::string::npos) << "no example in " PATHPICK_MANUAL;
    for (const std::string name : {"ends in a newline\n", "tab\there", "what?"}) {
        SCOPED_TRACE(visible(name));
        temp_tree tree;
        tree.dirs({name, "whatup"});
        pty_options options = in_directory(tree.root());
        options.args = {"-c", example + "printf '%s' \"$PWD\" | od -An -tx1 | tr -d ' \\n'"};
        options.key_reader = "pathpick";
        options.extra_env = {"PATH=" + installed + "/bin:/usr/bin:/bin"};
        pty_session s("/bin/sh", options);
        ASSERT_TRUE(s.press(down));
        ASSERT_TRUE(s.press("\n"));
        s.finish();
        EXPECT_TRUE(s.output().ends_with(hex_of(tree.path(name)))) << visible(s.output());
        EXPECT_EQ(s.errors(), "");
    }
}

TEST(PcdShellFunction, ChangesIntoWhatWasPickedAndNothingElse) {
    ASSERT_EQ(access((installed + "/bin/pathpick").c_str(), X_OK), 0)
        << "no installed tree at " << installed << " (ctest's install_for_tests makes it)";
    for (const shell_case& sh : shells) {
        if (!installed_shell(sh)) {
            continue;
        }
        for (const pcd_case& c : pcd_cases) {
            SCOPED_TRACE(std::string(sh.name) + ": " + c.name);
            temp_tree tree;
            for (const std::string& dir : c.dirs) {
                tree.dirs({dir});
            }
            run_pcd_case(sh, c, tree.root());
        }
    }
}

// A directory of links to every command of the system's own directories
// but pathpick, which a system may have installed there too.
void link_commands_but_pathpick(const temp_tree& tools) {
    for (const char* directory : {"/usr/bin", "/bin"}) {
        for (const fs::directory_entry& command : fs::directory_iterator(directory)) {
            // Of a name in both, the first is the one on PATH.
            const fs::path link = tools.path(command.path().filename().string());
            if (command.path().filename() != "pathpick" && !fs::exists(fs::symlink_status(link))) {
                fs::create_symlink(command.path(), link);
            }
        }
    }
}

// Without pathpick on PATH, pcd says so in its own words and returns 127, as
// the shell does for a command it cannot find; the directory stays.
TEST(PcdShellFunction, SaysSoWithoutPathpickOnPath) {
    const temp_tree tools;
    link_commands_but_pathpick(tools);
    for (const shell_case& sh : shells) {
        if (!installed_shell(sh)) {
            continue;
        }
        SCOPED_TRACE(sh.name);
        const temp_tree home;
        run_options options;
        options.working_directory = home.root();
        options.args = sh.options;
        options.args.push_back(rooted(sh.enable, tree_word(sh.name)) + sh.script);
        options.extra_env = {"PATH=" + tools.root(), "HOME=" + home.root()};
        const run_result r = run_program(sh.shell, options);
        EXPECT_EQ(r.err, "pcd: cannot find pathpick on PATH\n");
        EXPECT_EQ(r.out, "status 127 in " + hex_of(home.root()) + "\n");
    }
}

// A pick that cannot be entered (here a picker of the test's own names a
// directory that does not exist) leaves the shell where it was, with the
// status and message of the shell's own cd.
TEST(PcdShellFunction, APickThatCannotBeEnteredGivesWhatCdGives) {
    const temp_tree stub;
    std::ofstream(stub.path("pathpick"))
        << "#!/bin/sh\necho 'Selected directory: /nonexistent/gone'\n";
    ASSERT_EQ(chmod(stub.path("pathpick").c_str(), 0755), 0);
    for (const shell_case& sh : shells) {
        if (!installed_shell(sh)) {
            continue;
        }
        SCOPED_TRACE(sh.name);
        const std::string name = sh.name;
        const int cd_status = name == "dash" || name == "mksh" ? 2 : 1;
        const temp_tree home;
        pty_options options = in_directory(home.root());
        options.args = sh.options;
        options.args.push_back(rooted(sh.enable, tree_word(sh.name)) + sh.script);
        options.extra_env = {"PATH=" + stub.root() + ":/usr/bin:/bin", "HOME=" + home.root()};
        pty_session s(sh.shell, options);
        s.finish();
        EXPECT_EQ(visible(s.output()),
                  visible("Selected directory: /nonexistent/gone\nstatus " +
                          std::to_string(cd_status) + " in " + hex_of(home.root()) + "\n"));
        EXPECT_NE(s.errors().find("/nonexistent/gone"), std::string::npos) << visible(s.errors());
    }
}

}  // namespace

namespace {

// A user's own set-up, made before pcd is enabled, under which pcd still
// uses the shell's own cd and printf and enters exactly the pick.
struct pcd_setup {
    const char* shell;  // a shell_case's name
    const char* name;
    std::string before;
    std::string errors;  // what the set-up, and the commands after pcd, say on standard error
    std::string after;   // commands run after pcd, ending where pcd went
};

const std::string cd_alias = "alias cd='echo the alias >&2'\n";
const std::string cd_function = "cd() { echo the function >&2; }\n";

const pcd_setup pcd_setups[] = {
    {"bash", "set -u", "set -u\n", "", ""},
    {"bash", "set -f", "set -f\n", "", ""},
    {"bash", "failglob", "shopt -s failglob\n", "", ""},
    {"bash", "nullglob", "shopt -s nullglob\n", "", ""},
    {"bash", "dotglob and GLOBIGNORE", "shopt -s dotglob\nGLOBIGNORE='*'\n", "", ""},
    {"bash", "CDPATH", "CDPATH=/tmp:/\n", "", ""},
    {"bash", "an alias for cd", "shopt -s expand_aliases\n" + cd_alias, "", ""},
    {"bash", "a function for cd", cd_function, "", ""},
    {"zsh", "set -u", "set -u\n", "", ""},
    {"zsh", "set -f", "set -f\n", "", ""},
    {"zsh", "KSH_ARRAYS", "setopt KSH_ARRAYS\n", "", ""},
    {"zsh", "SH_WORD_SPLIT", "setopt SH_WORD_SPLIT\n", "", ""},
    {"zsh", "NULL_GLOB and GLOB_DOTS", "setopt NULL_GLOB GLOB_DOTS\n", "", ""},
    {"zsh", "CDPATH", "CDPATH=/tmp:/\n", "", ""},
    {"zsh", "an alias for cd", cd_alias, "", ""},
    {"zsh", "a function for cd", cd_function, "", ""},
    {"zsh", "a chpwd hook sees the user's options",
     "chpwd() { [[ -o shwordsplit || -o ksharrays ]] && echo sh >&2 || echo zsh >&2; }\n", "zsh\n",
     ""},
    {"zsh", "AUTO_PUSHD", "setopt AUTO_PUSHD\nchpwd() { echo ${#dirstack} >&2; }\n", "1\n", ""},
    {"dash", "set -u", "set -u\n", "", ""},
    {"dash", "set -f", "set -f\n", "", ""},
    {"dash", "CDPATH", "CDPATH=/tmp:/\n", "", ""},
    {"dash", "an alias for cd", cd_alias, "", ""},
    {"dash", "a function for cd", cd_function, "", ""},
    {"mksh", "set -u", "set -u\n", "", ""},
    {"mksh", "set -f", "set -f\n", "", ""},
    {"mksh", "CDPATH", "CDPATH=/tmp:/\n", "", ""},
    {"mksh", "an alias for cd", cd_alias, "", ""},
    {"mksh", "a function for cd", cd_function, "", ""},
    {"fish", "CDPATH", "set CDPATH /tmp /\n", "", ""},
    {"fish", "an alias for cd", "alias cd 'echo the alias >&2'\n", "", ""},
    {"fish", "a function for cd", "function cd; echo the function >&2; end\n", "", ""},
    // fish's directory history, which its cd function keeps, as after that cd.
    {"fish", "cd - goes back, and forth again", "", "@\n", "cd -; echo $PWD >&2; cd -\n"},
    {"fish", "prevd and nextd", "", "@\n", "prevd; echo $PWD >&2; nextd\n"},
    {"fish", "dirprev capped at 25, dirnext cleared",
     "set -g dirprev (seq 25); set -g dirnext /next\n", "25 @ 0 prev\n",
     "echo (count $dirprev) $dirprev[-1] (count $dirnext) $__fish_cd_direction >&2\n"},
    {"fish", "a lower MAX_DIR_HIST", "set -g MAX_DIR_HIST 2; set -g dirprev /a /b\n", "/b @\n",
     "echo $dirprev >&2\n"},
    {"fish with universal variables", "universal history variables stay universal",
     "set -U dirprev /u; set -U dirnext /n; set -U __fish_cd_direction next\n",
     "/u @ cleared prev\n",
     "set -U -q dirprev; and echo $dirprev (set -q dirnext; and echo kept; or echo cleared) "
     "$__fish_cd_direction >&2; set -U -q __fish_cd_direction; or echo not universal >&2\n"},
};

TEST(PcdShellFunction, UnderTheUsersOwnSetUp) {
    const std::string name = "a b*?\t";
    for (const pcd_setup& setup : pcd_setups) {
        const auto* const sh =
            std::find_if(std::begin(shells), std::end(shells),
                         [&](const shell_case& s) { return std::string(s.name) == setup.shell; });
        ASSERT_NE(sh, std::end(shells)) << setup.shell;
        if (!installed_shell(*sh)) {
            continue;
        }
        SCOPED_TRACE(std::string(setup.shell) + ": " + setup.name);
        shell_case set_up = *sh;
        set_up.enable = setup.before + set_up.enable;
        set_up.script.insert(set_up.script.find("pcd\n") + 4, setup.after);
        const pcd_case c = {.name = "",
                            .dirs = {name},
                            .keys = {down, "\n"},
                            .lines = {"@", "@/a b*??"},
                            .ending = chosen("@/a b*?\\0011"),
                            .errors = setup.errors,
                            .status = 0,
                            .now_in = "@/" + name};
        temp_tree tree;
        tree.dirs({name});
        run_pcd_case(set_up, c, tree.root());
    }
}

}  // namespace

namespace {

// ---- Ctrl-O, the key bindings of pcd ------------------------------------

// An interactive shell with pcd and its key binding enabled as the manual
// says, in emacs or vi insert mode. Its prompt, "P<n>:<directory>> ",
// counts the hooks run before a prompt (fish draws its prompt anew).
struct binding_shell {
    const char* name;
    std::vector<std::string> command;  // '@' stands for the start-up file
    const char* startup_file;          // under HOME
    std::string startup;               // with pcd; '@' stands for the installed tree
    std::string binding;               // the lines that then enable the key
    std::string vi_mode;               // added to the start-up for vi insert mode
    std::string history;               // a command line that lists the history
};

const binding_shell binding_shells[] = {
    {"bash",
     {"/bin/bash", "--noprofile", "--rcfile", "@", "-i"},
     ".bashrc",
     "HISTFILE=$HOME/history\n"
     "hooks=0\n"
     "PROMPT_COMMAND='hooks=$((hooks + 1))'\n"
     "PS1='P$hooks:\\W> '\n"
     ". @/share/pathpick/pcd.sh\n",
     ". @/share/pathpick/pcd-bindings.bash\n",
     "set -o vi\n",
     "history"},
    {"zsh",
     {"/usr/bin/zsh", "-d", "-i"},
     ".zshrc",
     ". @/share/pathpick/pcd.sh\n"
     "HISTFILE=$HOME/history SAVEHIST=100 HISTSIZE=100\n"
     "hooks=0\n"
     "precmd() { hooks=$((hooks + 1)); }\n"
     "setopt PROMPT_SUBST\n"
     "PS1='P$hooks:%1~> '\n",
     ". @/share/pathpick/pcd-bindings.zsh\n",
     "bindkey -v\n",
     "fc -l 1"},
    {"fish",
     {"/usr/bin/fish", "-i"},
     ".config/fish/config.fish",
     "set -p fish_function_path @/share/fish/vendor_functions.d\n"
     "set -g fish_greeting\n"
     "set -g hooks 0\n"
     "function fish_prompt; set -g hooks (math $hooks + 1); printf 'P%s:%s> ' $hooks (path "
     "basename $PWD); end\n"
     "function fish_mode_prompt; end\n"
     "function fish_title; end\n",
     "function fish_user_key_bindings; pcd_key_bindings; end\n",
     "fish_vi_key_bindings\n",
     "history | cat"},
};

// The interactive shells that have pcd but no key binding for it, started
// as binding_shells are.
const binding_shell other_shells[] = {
    {"dash",
     {"/usr/bin/dash", "-i"},
     ".shrc",
     ". @/share/pathpick/pcd.sh\nPS1='P: '\n",
     "",
     "set -o vi\n",
     ""},
    {"mksh",
     {"/usr/bin/mksh", "-i"},
     ".shrc",
     ". @/share/pathpick/pcd.sh\nPS1='P: '\n",
     "",
     "set -o vi\n",
     ""},
};

// Whether output moves the cursor up or to a fixed place: what would draw
// over the lines before it.
bool moves_up(const std::string& output) {
    for (std::size_t at = output.find('\x1b'); at != std::string::npos;
         at = output.find('\x1b', at + 1)) {
        if (output.compare(at, 2, "\x1bM") == 0) {
            return true;
        }
        if (output.compare(at, 2, "\x1b[") != 0) {
            continue;
        }
        std::size_t end = at + 2;
        while (end < output.size() && ((output[end] >= '0' && output[end] <= '9') ||
                                       output[end] == ';' || output[end] == '?')) {
            ++end;
        }
        if (end < output.size() &&
            std::string_view("AFHf").find(output[end]) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

struct binding_case {
    const char* name;
    std::string ending;      // the key that ends the picker
    bool moves;              // into the first subdirectory
    std::string last_words;  // the picker's last output, before its newline
};

const binding_case binding_cases[] = {
    {"a pick", "\n", true, "Selected directory: @/sub1"},
    {"q", "q", false, "Navigation cancelled."},
    {"Ctrl-C", "\x03", false, "\x1b[?25h"},
};

// Where text was written at the end of a line (as a command writes it, and
// no line editor echoes a key), at or after from; npos if the program ended
// first.
std::size_t output_line(pty_session& s, const std::string& text, std::size_t from) {
    for (;;) {
        const std::size_t at = s.wait_for_text(text, from);
        if (at == std::string::npos) {
            return at;
        }
        s.wait_for_output(at + text.size() + 1);
        const char next = s.output()[at + text.size()];
        if (next == '\r' || next == '\n') {
            return at;
        }
        from = at + 1;
    }
}

// The interactive shell sh started in tree with the start-up file `text`
// in home ('@' standing for the installed tree), on a terminal that wide.
std::unique_ptr<pty_session> start_with_startup(const binding_shell& sh, const std::string& text,
                                                const temp_tree& tree, const temp_tree& home,
                                                unsigned short columns = 250) {
    const std::string startup = home.path(sh.startup_file);
    fs::create_directories(fs::path(startup).parent_path());
    std::ofstream(startup) << rooted(text, tree_word(sh.name));
    pty_options options = in_directory(tree.root());
    options.columns = columns;
    options.args.assign(sh.command.begin() + 1, sh.command.end());
    std::replace(options.args.begin(), options.args.end(), std::string("@"), startup);
    options.key_reader = "pathpick";
    options.errors_to_terminal = true;
    // A runtime directory of its own: fish keeps a named pipe there that
    // every fish of this user would share, and poke.
    const std::string runtime = home.path("run");
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    options.extra_env = {"PATH=" + installed + "/bin:/usr/bin:/bin",
                         "LANG=C.UTF-8",
                         "HOME=" + home.root(),
                         "ZDOTDIR=" + home.root(),
                         "TERM=xterm",
                         "XDG_CONFIG_HOME=" + home.path(".config"),
                         "XDG_RUNTIME_DIR=" + runtime,
                         "ENV=" + home.path(".shrc")};
    return std::make_unique<pty_session>(sh.command[0], options);
}

// The interactive shell sh started in tree with its start-up file in home,
// in vi insert mode or not, with `more` at the end of the start-up file.
std::unique_ptr<pty_session> start_interactive(const binding_shell& sh, bool vi,
                                               const temp_tree& tree, const temp_tree& home,
                                               const std::string& more = "") {
    return start_with_startup(sh, sh.startup + sh.binding + more + (vi ? sh.vi_mode : ""), tree,
                              home);
}

// Keys go to the shell only while it waits for them, and to the picker only
// while it does.
void type_to_shell(pty_session& s, const binding_shell& sh, const std::string& keys) {
    s.set_key_reader(sh.name);
    // dash has no line editor of its own: it reads whole lines.
    ASSERT_TRUE(s.wait_for_key(std::string(sh.name) != "dash"));
    s.type(keys);
}

// Ctrl-O with "echo hal" typed and the cursor before the l: after the
// picker the prompt is drawn again below its last line (nothing draws over
// it), after the prompt hooks ran, for the directory of now; the line comes
// back with the cursor where it was (an X typed goes before the l), and the
// history holds no trace of the binding.
void run_binding_case(const binding_shell& sh, bool vi, const binding_case& c) {
    temp_tree tree;
    tree.dirs({"sub1", "sub2"});
    const temp_tree home;
    const std::unique_ptr<pty_session> shell = start_interactive(sh, vi, tree, home);
    pty_session& s = *shell;
    const std::string start = fs::path(tree.root()).filename().string();
    const auto to_shell = [&](const std::string& keys) { type_to_shell(s, sh, keys); };
    try {
        s.wait_for_text("P1:" + start + "> ");
        ASSERT_NO_FATAL_FAILURE(to_shell("echo hal" + left + "\x0f"));
        s.set_key_reader("pathpick");
        ASSERT_TRUE(s.press(down));
        ASSERT_TRUE(s.wait_for_key());
        s.type(c.ending);
        const std::size_t last = s.wait_for_text(rooted(c.last_words, tree.root()));
        ASSERT_NE(last, std::string::npos) << visible(s.output());
        const std::string prompt = "P2:" + (c.moves ? std::string("sub1") : start) + "> ";
        const std::size_t again = s.wait_for_text(prompt, last);
        s.wait_for_text("echo hal", again);
        ASSERT_NO_FATAL_FAILURE(to_shell("X\r"));
        const std::size_t ran = output_line(s, "haXl", again);
        ASSERT_NO_FATAL_FAILURE(to_shell(sh.history + "\r"));
        const std::size_t listed = s.wait_for_text("P4:", ran);
        ASSERT_NO_FATAL_FAILURE(to_shell("exit\r"));
        s.finish();
        const std::string& out = s.output();
        EXPECT_FALSE(moves_up(out.substr(last, again - last)))
            << "drawn over the picker's last line: " << visible(out.substr(last));
        EXPECT_EQ(out.substr(ran, listed - ran).find("__pcd"), std::string::npos)
            << "the binding is in the history: " << visible(out.substr(ran, listed - ran));
    } catch (const std::runtime_error& e) {
        FAIL() << e.what();
    }
}

// Whether the shell of sh is installed; the test is skipped when it is not.
bool installed_binding_shell(const binding_shell& sh) {
    if (access(sh.command[0].c_str(), X_OK) == 0) {
        return true;
    }
    skip_missing_shell(sh.name);
    return false;
}

TEST(PcdKeyBinding, CtrlOKeepsTheCommandLine) {
    ASSERT_EQ(access((installed + "/bin/pathpick").c_str(), X_OK), 0)
        << "no installed tree at " << installed;
    for (const binding_shell& sh : binding_shells) {
        if (!installed_binding_shell(sh)) {
            continue;
        }
        for (const bool vi : {false, true}) {
            for (const binding_case& c : binding_cases) {
                SCOPED_TRACE(std::string(sh.name) + (vi ? ", vi insert mode: " : ": ") + c.name);
                run_binding_case(sh, vi, c);
            }
        }
    }
}

// ---- pcd and its key in interactive shells, as users have them ---------

const binding_shell& interactive_shell(const std::string& name) {
    const auto named = [&name](const binding_shell& sh) { return sh.name == name; };
    const auto* sh = std::find_if(std::begin(binding_shells), std::end(binding_shells), named);
    if (sh != std::end(binding_shells)) {
        return *sh;
    }
    sh = std::find_if(std::begin(other_shells), std::end(other_shells), named);
    if (sh == std::end(other_shells)) {
        throw std::runtime_error("no interactive shell " + name);
    }
    return *sh;
}

std::string last_status(const binding_shell& sh) {
    return std::string(sh.name) == "fish" ? "$status" : "$?";
}

// pcd's status in an interactive shell, as its user meets it: 1 after q;
// after Ctrl-C in the picker, the shell's own status for an interrupt.
TEST(PcdShellFunction, StatusWhenNothingIsPicked) {
    struct status_case {
        const char* shell;
        const char* ending;
        int status;
    };
    const status_case cases[] = {
        {"bash", "q", 1},      {"zsh", "q", 1},       {"dash", "q", 1},   {"mksh", "q", 1},
        {"fish", "q", 1},      {"bash", "\x03", 130}, {"zsh", "\x03", 2}, {"dash", "\x03", 130},
        {"mksh", "\x03", 130}, {"fish", "\x03", 130},
    };
    for (const status_case& c : cases) {
        const binding_shell& sh = interactive_shell(c.shell);
        if (!installed_binding_shell(sh)) {
            continue;
        }
        SCOPED_TRACE(std::string(c.shell) + ": " + visible(c.ending));
        temp_tree tree;
        tree.dirs({"sub1"});
        const temp_tree home;
        const std::unique_ptr<pty_session> shell = start_interactive(sh, false, tree, home);
        try {
            pty_session& s = *shell;
            ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "pcd\r"));
            s.set_key_reader("pathpick");
            ASSERT_TRUE(s.press(down));
            ASSERT_TRUE(s.wait_for_key());
            const std::size_t picker = s.output().size();
            s.type(c.ending);
            ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "echo status " + last_status(sh) + "\r"));
            const std::string expected = "status " + std::to_string(c.status);
            EXPECT_NE(output_line(s, expected, picker), std::string::npos);
            ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "exit\r"));
            s.finish();
        } catch (const std::runtime_error& e) {
            FAIL() << e.what();
        }
    }
}

// The lines pathpick(1) gives to put pcd on Alt-J and give Ctrl-O back what
// it did, run as the page says, in each keymap: Alt-J runs the picker, and
// Ctrl-O has its old binding.
TEST(PcdKeyBinding, ManualLinesPutPcdOnAnotherKey) {
    struct rebinding_case {
        const char* shell;
        std::string check_emacs;  // a command line that shows Ctrl-O's binding
        std::string check_vi;
        std::string shown;  // what it shows
        std::string shown_vi;
    };
    const rebinding_case cases[] = {
        {"bash", "bind -m emacs -q operate-and-get-next", "bind -m vi-insert -p | grep -F C-o",
         "operate-and-get-next can be invoked via \"\\C-o\".", "\"\\C-o\": self-insert"},
        {"zsh", "bindkey -M emacs ^O", "bindkey -M viins ^O", "\"^O\" accept-line-and-down-history",
         "\"^O\" self-insert"},
        {"fish", "bind \\co 2>/dev/null; or bind -M insert \\co 2>/dev/null; or echo un''bound",
         "bind \\co 2>/dev/null; or bind -M insert \\co 2>/dev/null; or echo un''bound", "unbound",
         "unbound"},
    };
    for (const rebinding_case& c : cases) {
        const binding_shell& sh = interactive_shell(c.shell);
        if (!installed_binding_shell(sh)) {
            continue;
        }
        const std::string lines = manual_block(
            PATHPICK_MANUAL, std::string("# ") + c.shell + ", in ~/" + sh.startup_file);
        ASSERT_NE(lines, "") << "no lines for " << c.shell << " in " PATHPICK_MANUAL;
        for (const bool vi : {false, true}) {
            SCOPED_TRACE(std::string(c.shell) + (vi ? ", vi insert mode" : ""));
            temp_tree tree;
            tree.dirs({"sub1"});
            const temp_tree home;
            const std::unique_ptr<pty_session> shell = start_interactive(sh, vi, tree, home, lines);
            try {
                pty_session& s = *shell;
                ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "\x1bj"));
                s.set_key_reader("pathpick");
                ASSERT_TRUE(s.press(down));
                ASSERT_TRUE(s.wait_for_key());
                s.type("q");
                const std::size_t after = s.wait_for_text("P2:");
                ASSERT_NO_FATAL_FAILURE(
                    type_to_shell(s, sh, (vi ? c.check_vi : c.check_emacs) + "\r"));
                EXPECT_NE(output_line(s, vi ? c.shown_vi : c.shown, after), std::string::npos);
                ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "exit\r"));
                s.finish();
            } catch (const std::runtime_error& e) {
                FAIL() << e.what();
            }
        }
    }
}

// ---- Ctrl-O under the start-up files users have ------------------------

// Keys typed to the shell once it waits for a line, or to the picker once
// it waits for a key.
struct step {
    bool to_picker;
    std::string keys;
};

step shell_keys(std::string keys) {
    return {false, std::move(keys)};
}
step picker_keys(std::string keys) {
    return {true, std::move(keys)};
}

// A user's start-up file around the lines that enable the key, what is
// typed, and what must then hold: the lines the commands write, in this
// order ('@' standing for the directory the shell starts in, with sub1 and
// sub2), and how often the picker ran. Whatever the row, the history holds
// no trace of the binding (unless the row says otherwise) and nothing is
// drawn over a picker's last line.
struct startup_case {
    const char* shell;  // a binding_shells name
    const char* name;
    std::string before;  // in the start-up file before the lines that enable the key
    std::string after;   // after them
    std::vector<step> steps;
    std::vector<std::string> shown;
    int pickers;
    std::vector<std::pair<std::string, std::string>> files = {};  // under HOME
    bool own_binding = false;  // files enable the key, not the shell's usual lines
    unsigned short columns = 250;
    int in_history = 0;  // entries that hold the binding's command
    bool bell = false;   // the terminal's bell must ring
};

const std::string caret_o = "\x0f";
const std::string ctrl_c = "\x03";
const std::string ctrl_g = "\x07";
const std::string kill_line = "\x15";

// Ctrl-O with "echo hal" typed and the cursor before the l, a pick, then an
// X typed and the line run: "haXl" shows the line came back, cursor and all.
const std::vector<step> pick_keeps_the_line = {shell_keys("echo hal" + left + caret_o),
                                               picker_keys(down), picker_keys("\n"),
                                               shell_keys("X\r")};

// The steps of each list, one list after another.
std::vector<step> joined(std::initializer_list<std::vector<step>> lists) {
    std::vector<step> steps;
    for (const std::vector<step>& list : lists) {
        steps.insert(steps.end(), list.begin(), list.end());
    }
    return steps;
}

// A line another terminal adds to the shared history file before a prompt.
const step other_terminal = shell_keys("echo 'echo from another terminal' >>\"$HISTFILE\"\r");

// After a command that failed with 7, the key and the picker's ending key:
// the status before the key is still the shell's (status, "$?" or "$status").
std::vector<step> status_kept(const std::string& ending, const std::string& status) {
    return {shell_keys("sh -c 'exit 7'\r"), shell_keys(caret_o), picker_keys(down),
            picker_keys(ending), shell_keys("echo status " + status + "\r")};
}

// pcd typed as a command, to be interrupted: the shell cancels the rest of
// the line, so that the last status is the interrupt's, not echo's.
const std::string interrupted_pcd = "pcd; echo went on\r";

// A for loop typed with Ctrl-O on its second line after "echo pass": the
// bell, then the loop runs with the text typed before the key.
const std::vector<step> continuation_rings = {
    shell_keys("for i in 1 2; do\r"), shell_keys("echo pass" + caret_o), shell_keys(" $i; done\r")};

// clang-format off
const startup_case startup_cases[] = {
    // bash: the ways of sharing the history across terminals, each with a
    // line from another terminal read at the prompt where the key is pressed.
    {.shell = "bash", .name = "shared history, array form, after the binding",
     .before = "", .after = "PROMPT_COMMAND+=('history -a; history -n')\n",
     .steps = joined({{other_terminal}, pick_keeps_the_line}),
     .shown = {"haXl"}, .pickers = 1},
    {.shell = "bash", .name = "shared history, string form, no PROMPT_COMMAND before",
     .before = "unset PROMPT_COMMAND\n",
     .after = "PROMPT_COMMAND=\"${PROMPT_COMMAND:+$PROMPT_COMMAND; }history -a; history -n\"\n",
     .steps = joined({{other_terminal}, pick_keeps_the_line}),
     .shown = {"haXl"}, .pickers = 1},
    {.shell = "bash", .name = "history -a, -c and -r, string form, set before the binding",
     .before = "PROMPT_COMMAND='history -a; history -c; history -r'\n", .after = "",
     .steps = joined({{other_terminal}, pick_keeps_the_line}),
     .shown = {"haXl"}, .pickers = 1},
    {.shell = "bash", .name = "PROMPT_COMMAND replaced by a string after the binding",
     .before = "", .after = "PROMPT_COMMAND='history -a; history -n'\n",
     .steps = joined({{other_terminal}, pick_keeps_the_line, continuation_rings}),
     .shown = {"haXl", "pass 1", "pass 2"}, .pickers = 1},
    // Where a continuation cannot be told, the key's command becomes part of
    // the loop being typed, and of its entry in the history.
    {.shell = "bash", .name = "PROMPT_COMMAND made anew as an array after the binding",
     .before = "", .after = "PROMPT_COMMAND=('history -a; history -n')\n",
     .steps = joined({{other_terminal}, pick_keeps_the_line,
                      {continuation_rings[0], shell_keys(caret_o), shell_keys("done\r"),
                       picker_keys("q"), picker_keys("q")}}),
     .shown = {"haXl"}, .pickers = 3, .in_history = 1},
    {.shell = "bash", .name = "history off", .before = "", .after = "set +o history\n",
     .steps = pick_keeps_the_line, .shown = {"haXl"}, .pickers = 1},
    {.shell = "bash", .name = "HISTTIMEFORMAT", .before = "", .after = "HISTTIMEFORMAT='%F %T '\n",
     .steps = pick_keeps_the_line, .shown = {"haXl"}, .pickers = 1},
    // A continuation prompt whose first line never entered the history.
    {.shell = "bash", .name = "ignoreboth and a loop typed with a leading space",
     .before = "", .after = "HISTCONTROL=ignoreboth\n",
     .steps = joined({{shell_keys(" for i in 1 2; do\r"), continuation_rings[1],
                       continuation_rings[2]},
                      pick_keeps_the_line}),
     .shown = {"pass 1", "pass 2", "haXl"}, .pickers = 1},
    {.shell = "bash", .name = "at a continuation prompt the bell, and the loop as typed in the history",
     .before = "", .after = "", .steps = joined({continuation_rings, {shell_keys("history\r")}}),
     .shown = {"pass 1", "pass 2", "echo pass $i; done"}, .pickers = 0, .bell = true},
    {.shell = "bash", .name = "a continuation prompt under HISTTIMEFORMAT", .before = "",
     .after = "HISTTIMEFORMAT='%F %T '\n",
     .steps = joined({continuation_rings, {shell_keys("history\r")}}),
     .shown = {"pass 1", "pass 2", "echo pass $i; done"}, .pickers = 0, .bell = true},
    {.shell = "bash", .name = "q keeps $?", .before = "", .after = "",
     .steps = status_kept("q", "$?"), .shown = {"status 7"}, .pickers = 1},
    {.shell = "bash", .name = "a pick keeps $?", .before = "", .after = "",
     .steps = status_kept("\n", "$?"), .shown = {"status 7"}, .pickers = 1},
    {.shell = "bash", .name = "HISTIGNORE matching the loop", .before = "",
     .after = "HISTIGNORE='for *'\n", .steps = continuation_rings, .shown = {"pass 1", "pass 2"},
     .pickers = 0},
    {.shell = "bash", .name = "the key at a primary prompt after one at a continuation prompt",
     .before = "", .after = "",
     .steps = joined({continuation_rings, pick_keeps_the_line}),
     .shown = {"pass 1", "pass 2", "haXl"}, .pickers = 1},
    {.shell = "bash", .name = "Ctrl-C keeps $?, under a prompt that shows it", .before = "",
     .after = "PS1='P$?:\\W> '\n", .steps = status_kept(ctrl_c, "$?"), .shown = {"status 7"},
     .pickers = 1},
    {.shell = "bash", .name = "the user's own trap on SIGINT comes back",
     .before = "trap 'echo caught' INT\n", .after = "",
     .steps = {shell_keys(caret_o), picker_keys(down), picker_keys(ctrl_c),
               shell_keys("echo \"[$(trap -p INT)]\"\r")},
     .shown = {"[trap -- 'echo caught' SIGINT]"}, .pickers = 1},
    {.shell = "bash", .name = "pcd after the key: Ctrl-C interrupts it, no trap is left",
     .before = "", .after = "",
     .steps = {shell_keys(caret_o), picker_keys(down), picker_keys("q"),
               shell_keys(interrupted_pcd), picker_keys(down), picker_keys(ctrl_c),
               shell_keys("echo status $? \"[$(trap -p INT)]\"\r")},
     .shown = {"status 130 []"}, .pickers = 2},
    {.shell = "bash", .name = "set -u and vi mode", .before = "set -u\n", .after = "set -o vi\n",
     .steps = joined({pick_keeps_the_line, continuation_rings}),
     .shown = {"haXl", "pass 1", "pass 2"}, .pickers = 1},
    // zsh
    {.shell = "zsh", .name = "NO_UNSET and SH_WORD_SPLIT",
     .before = "setopt NO_UNSET SH_WORD_SPLIT\n", .after = "",
     .steps = joined({pick_keeps_the_line, continuation_rings}),
     .shown = {"haXl", "pass 1", "pass 2"}, .pickers = 1},
    {.shell = "zsh", .name = "KSH_ARRAYS, which runs no line-init hook: the line comes back",
     .before = "setopt KSH_ARRAYS\n", .after = "", .steps = pick_keeps_the_line,
     .shown = {"halX"}, .pickers = 1},
    {.shell = "zsh", .name = "zle-line-init defined after the binding: the line comes back",
     .before = "", .after = "zle-line-init() { print -n '\\e[5 q'; }\nzle -N zle-line-init\n",
     .steps = pick_keeps_the_line, .shown = {"halX"}, .pickers = 1},
    {.shell = "zsh", .name = "zle-line-init after the binding and a line pushed meanwhile",
     .before = "",
     .after = "zle-line-init() { : }\nzle -N zle-line-init\nchpwd() { print -z echo pushed }\n",
     .steps = {shell_keys("echo hal" + caret_o), picker_keys(down), picker_keys("\n"),
               shell_keys("\r"), shell_keys("\r")},
     .shown = {"hal", "pushed"}, .pickers = 1},
    {.shell = "zsh", .name = "at a continuation prompt the bell, and the loop as typed in the history",
     .before = "", .after = "", .steps = joined({continuation_rings, {shell_keys("fc -l 1\r")}}),
     .shown = {"pass 1", "pass 2", "echo pass $i; done"}, .pickers = 0, .bell = true},
    {.shell = "zsh", .name = "q keeps $?", .before = "", .after = "",
     .steps = status_kept("q", "$?"), .shown = {"status 7"}, .pickers = 1},
    {.shell = "zsh", .name = "a pick keeps $?", .before = "", .after = "",
     .steps = status_kept("\n", "$?"), .shown = {"status 7"}, .pickers = 1},
    {.shell = "zsh", .name = "a line pushed meanwhile comes at the prompt after the typed one",
     .before = "", .after = "chpwd() { print -z echo pushed }\n",
     .steps = {shell_keys("echo hal" + caret_o), picker_keys(down), picker_keys("\n"),
               shell_keys("\r"), shell_keys("\r")},
     .shown = {"hal", "pushed"}, .pickers = 1},
    {.shell = "zsh", .name = "the same line pushed later comes back with the cursor at its end",
     .before = "", .after = "",
     .steps = joined({pick_keeps_the_line,
                      {shell_keys("echo hal\x1bq"), shell_keys("\r"), shell_keys("X\r")}}),
     .shown = {"haXl", "halX"}, .pickers = 1},
    {.shell = "zsh", .name = "Ctrl-C keeps $?, under a prompt that shows it", .before = "",
     .after = "PS1='P%?:%1~> '\n", .steps = status_kept(ctrl_c, "$?"), .shown = {"status 7"},
     .pickers = 1},
    {.shell = "zsh", .name = "the user's own trap on SIGINT comes back, and pcd's status after",
     .before = "trap 'echo caught' INT\n", .after = "",
     .steps = {shell_keys(caret_o), picker_keys(down), picker_keys(ctrl_c), shell_keys("trap\r"),
               shell_keys("trap - INT; " + interrupted_pcd), picker_keys(down),
               picker_keys(ctrl_c), shell_keys("echo status $?\r")},
     .shown = {"trap -- 'echo caught' INT", "status 2"}, .pickers = 2},
    {.shell = "zsh", .name = "HIST_IGNORE_SPACE and a loop typed with a leading space",
     .before = "", .after = "setopt HIST_IGNORE_SPACE\n",
     .steps = {shell_keys(" for i in 1 2; do\r"), continuation_rings[1], continuation_rings[2]},
     .shown = {"pass 1", "pass 2"}, .pickers = 0},
    // fish
    {.shell = "fish", .name = "the user's own fish_user_key_bindings file, with the page's line",
     .before = "", .after = "",
     .steps = joined({{shell_keys(ctrl_g), shell_keys("\r")}, pick_keeps_the_line}),
     .shown = {"mine", "haXl"}, .pickers = 1,
     .files = {{".config/fish/functions/fish_user_key_bindings.fish",
                "function fish_user_key_bindings\n"
                "    bind \\cg 'commandline -r \"echo mine\"'\n"
                "    pcd_key_bindings\n"
                "end\n"}},
     .own_binding = true},
    {.shell = "fish", .name = "a command line of three screen lines", .before = "", .after = "",
     .steps = {shell_keys("echo " + std::string(80, 'w') + left + caret_o), picker_keys(down),
               picker_keys("\n"), shell_keys("X\r")},
     .shown = {std::string(79, 'w') + "Xw"}, .pickers = 1, .columns = 40},
    {.shell = "fish", .name = "picking the directory already current leaves cd - as it was",
     .before = "", .after = "",
     .steps = {shell_keys("cd sub1\r"), shell_keys(caret_o), picker_keys("\n"),
               shell_keys("cd -; echo now in $PWD\r")},
     .shown = {"now in @"}, .pickers = 1},
    {.shell = "fish", .name = "q keeps $status", .before = "", .after = "",
     .steps = status_kept("q", "$status"), .shown = {"status 7"}, .pickers = 1},
    {.shell = "fish", .name = "a pick keeps $status", .before = "", .after = "",
     .steps = status_kept("\n", "$status"), .shown = {"status 7"}, .pickers = 1},
    {.shell = "fish", .name = "Ctrl-C keeps $status", .before = "", .after = "",
     .steps = status_kept(ctrl_c, "$status"), .shown = {"status 7"}, .pickers = 1},
    {.shell = "fish", .name = "pcd after the key: Ctrl-C interrupts it", .before = "",
     .after = "",
     .steps = {shell_keys(caret_o), picker_keys(down), picker_keys("q"),
               shell_keys(interrupted_pcd), picker_keys(down), picker_keys(ctrl_c),
               shell_keys("echo status $status\r")},
     .shown = {"status 130"}, .pickers = 2},
};
// clang-format on

// Where a prompt of the binding shells ("P", digits, ":") begins, at or
// after from; npos if none.
std::size_t prompt_at(const std::string& output, std::size_t from) {
    for (std::size_t at = output.find('P', from); at != std::string::npos;
         at = output.find('P', at + 1)) {
        std::size_t end = at + 1;
        while (end < output.size() && output[end] >= '0' && output[end] <= '9') {
            ++end;
        }
        if (end > at + 1 && end < output.size() && output[end] == ':') {
            return at;
        }
    }
    return std::string::npos;
}

// Just past the start of text where it ends a line of output, at or after
// from; npos if it ends none.
std::size_t line_at(const std::string& output, const std::string& text, std::size_t from) {
    for (std::size_t at = output.find(text, from); at != std::string::npos;
         at = output.find(text, at + 1)) {
        const std::size_t end = at + text.size();
        if (end < output.size() && (output[end] == '\r' || output[end] == '\n')) {
            return at + 1;
        }
    }
    return std::string::npos;
}

// A command line that writes "in history: N", N the history's entries that
// hold the binding's command.
std::string count_binding_in_history(const binding_shell& sh) {
    const std::string count = sh.history + " | grep -c '[_]_pcd'";
    return std::string(sh.name) == "fish" ? "echo in history: (" + count + ")\r"
                                          : "echo \"in history: $(" + count + ")\"\r";
}

void run_startup_case(const binding_shell& sh, const startup_case& c) {
    temp_tree tree;
    tree.dirs({"sub1", "sub2"});
    const temp_tree home;
    for (const auto& [path, text] : c.files) {
        fs::create_directories(fs::path(home.path(path)).parent_path());
        std::ofstream(home.path(path)) << text;
    }
    const std::unique_ptr<pty_session> shell =
        start_with_startup(sh, sh.startup + c.before + (c.own_binding ? "" : sh.binding) + c.after,
                           tree, home, c.columns);
    try {
        pty_session& s = *shell;
        for (const step& keys : c.steps) {
            if (!keys.to_picker) {
                ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, keys.keys));
                continue;
            }
            s.set_key_reader("pathpick");
            ASSERT_TRUE(s.wait_for_key()) << "the picker is not waiting for a key";
            s.type(keys.keys);
        }
        // The steps' own output; what follows is the count's (its Ctrl-U
        // on an empty line rings bash's bell).
        const std::size_t stepped = s.output().size();
        ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, kill_line + count_binding_in_history(sh)));
        const std::size_t counted =
            output_line(s, "in history: " + std::to_string(c.in_history), 0);
        ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, kill_line + "exit\r"));
        s.finish();
        const std::string& out = s.output();
        EXPECT_NE(counted, std::string::npos) << "the binding is in the history";
        std::size_t from = 0;
        for (const std::string& line : c.shown) {
            from = line_at(out, rooted(line, tree.root()), from);
            ASSERT_NE(from, std::string::npos)
                << "no line " << visible(line) << " (in order) in " << visible(out);
        }
        int pickers = 0;
        for (std::size_t at = out.find("Navigate with arrow keys"); at != std::string::npos;
             at = out.find("Navigate with arrow keys", at + 1)) {
            ++pickers;
            const std::size_t last = out.find("\x1b[?25h", at);
            ASSERT_NE(last, std::string::npos) << "the picker never showed the cursor";
            const std::string after = out.substr(last, prompt_at(out, last) - last);
            EXPECT_FALSE(moves_up(after))
                << "drawn over the picker's last line: " << visible(after);
        }
        EXPECT_EQ(pickers, c.pickers);
        if (c.bell) {
            EXPECT_LT(out.find('\a'), stepped) << "no bell rang";
        }
    } catch (const std::runtime_error& e) {
        FAIL() << e.what();
    }
}

TEST(PcdKeyBinding, UnderTheStartUpFilesUsersHave) {
    for (const startup_case& c : startup_cases) {
        const binding_shell& sh = interactive_shell(c.shell);
        if (!installed_binding_shell(sh)) {
            continue;
        }
        SCOPED_TRACE(std::string(c.shell) + ": " + c.name);
        run_startup_case(sh, c);
    }
}

}  // namespace
