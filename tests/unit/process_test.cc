// What a script leaves of the process it runs in: the working directory, fds 0-2, the
// environment, Tcl's process-wide and per-thread settings, the signals of programs it starts,
// and what a Tcl panic writes. Each case runs a script and then looks at the process, or at a
// later statement on the same thread.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <tcl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "fake_host.h"

using fake_host::select_tcl;

namespace {

// When getcwd fails the result is "?", a string no real absolute path can equal, so losing the
// directory also shows as a change.
std::string cwd() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?";
}

// fds 0-2 as the process has them: open file (device and inode) and status flags.
std::string standard_fds() {
  std::string out;
  for (int fd = 0; fd < 3; fd++) {
    struct stat st {};
    // A closed descriptor is written down as a word instead of being skipped. If a script closed
    // fd 1, the string would change from three entries of numbers to numbers, "closed", numbers,
    // so the failure message shows which descriptor went.
    if (fstat(fd, &st) != 0) {
      out += "closed ";
      continue;
    }
    // The device and inode tell whether the descriptor still refers to the same file. The flags
    // are needed as well: `fconfigure -blocking 0` sets O_NONBLOCK on an open file whose inode
    // stays the same, and that flag is shared with whoever else holds the same open file.
    out += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " flags " +
           std::to_string(fcntl(fd, F_GETFL)) + " ";
  }
  return out;
}

std::string env(const char *name) {
  const char *value = std::getenv(name);
  // An unset variable and one set to the empty string give different results, which the cases that
  // unset HOME or add a variable depend on.
  return value != nullptr ? value : "(unset)";
}

struct Case {
  const char *what;
  std::string script;
  std::function<std::string()> look;  // at the process, before and after the script
};
// GoogleTest finds PrintTo by the argument's type, so a failure names the case by its description
// and not by the bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class LeavesTheProcess : public testing::TestWithParam<Case> {};

// The value of the script is dropped: a case passes whether the script succeeds or ends in an
// error, as long as look gives the same string on both sides of it.
TEST_P(LeavesTheProcess, AsItWas) {
  const std::string before = GetParam().look();
  select_tcl({GetParam().script});
  EXPECT_EQ(GetParam().look(), before);
}

// The names are the cases' indexes because the descriptions hold spaces, which a test name may
// not. "unsetting env" is the ninth case, so it runs as Scripts/LeavesTheProcess.AsItWas/8.
INSTANTIATE_TEST_SUITE_P(
    Scripts, LeavesTheProcess,
    testing::Values(
        Case{"cd", "catch {cd /}", cwd}, Case{"cd in a grandchild", "interp create a; a eval {interp create b; b eval {catch {cd /}}}", cwd},
        Case{"cd hidden in a safe child", "interp create -safe s; catch {interp invokehidden s cd /}", cwd},
        Case{"closing the standard channels", "close stdout; close stderr; close stdin", standard_fds},
        Case{"closing them in a child", "interp create c; c eval {close stdout; close stderr; close stdin}", standard_fds},
        Case{"non-blocking standard channels",
             "fconfigure stdin -blocking 0; fconfigure stdout -blocking 0; fconfigure stderr -blocking 0; puts stderr {}",
             standard_fds},
        Case{"writing env", "set env(TCL_UDF_PROBE) x", [] { return env("TCL_UDF_PROBE"); }},
        Case{"writing env in a child", "interp create c; c eval {set env(TCL_UDF_PROBE) x}", [] { return env("TCL_UDF_PROBE"); }},
        Case{"unsetting env", "unset env(HOME)", [] { return env("HOME"); }},
        Case{"array unset env", "array unset env HOM*", [] { return env("HOME"); }},
        Case{"array set env", "array set env {HOME /nowhere}", [] { return env("HOME"); }}),
    [](const testing::TestParamInfo<Case> &info) { return std::to_string(info.index); });

// What a later statement on the same thread sees after one script.
struct LaterCase {
  const char *what;
  std::string script;
  std::string later;
  // An empty string skips the comparison with a fixed value, for settings such as the system
  // encoding that depend on where the tests run.
  std::string expected;  // the later statement's value; "" for the value it has before the script
};
void PrintTo(const LaterCase &c, std::ostream *os) { *os << c.what; }

class LaterStatement : public testing::TestWithParam<LaterCase> {};

TEST_P(LaterStatement, SeesNoChange) {
  const std::string before = select_tcl({GetParam().later});
  if (!GetParam().expected.empty()) {
    EXPECT_EQ(before, GetParam().expected) << "before the script";
  }
  select_tcl({GetParam().script});
  EXPECT_EQ(select_tcl({GetParam().later}), before);
}

// Tcl gives a newly opened channel the place of a standard channel that was closed. The cases that
// open a file after closing stdout or stdin therefore ask for the buffering: "line" is the value
// expected of the standard channel, while a file that had taken its place would answer "full".
INSTANTIATE_TEST_SUITE_P(
    Scripts, LaterStatement,
    testing::Values(
        LaterCase{"encoding system", "catch {encoding system iso8859-1}", "encoding system", ""},
        LaterCase{"encoding dirs", "catch {encoding dirs /nowhere}", "encoding dirs", ""},
        LaterCase{"tcl_precision", "catch {set tcl_precision 3}", "expr {1/3.0}", "0.3333333333333333"},
        LaterCase{"tcl_precision after an unset", "catch {set tcl_precision 3}; catch {unset tcl_precision}; catch {set tcl_precision 3}", "expr {1/3.0}",
                  "0.3333333333333333"},
        LaterCase{"timerate -calibrate", "catch {::tcl::unsupported::timerate -calibrate {}}",
                  "expr {[lindex [::tcl::unsupported::timerate {} 20] 0] > 0}", "1"},
        LaterCase{"timerate -calibrate after other options",
                  "interp create c; c eval {catch {::tcl::unsupported::timerate -direct -overhead 0 -calibrate {}}}",
                  "expr {[lindex [::tcl::unsupported::timerate {} 20] 0] > 0}", "1"},
        LaterCase{"env", "set env(TCL_UDF_PROBE) x", "info exists env(TCL_UDF_PROBE)", "0"},
        LaterCase{"stdout reconfigured", "fconfigure stdout -translation crlf -buffering full -encoding binary",
                  "list [fconfigure stdout -translation] [fconfigure stdout -buffering] [expr {[fconfigure stdout -encoding] eq [encoding system]}]",
                  "lf line 1"},
        LaterCase{"stdout closed", "close stdout", "puts -nonewline stdout {}; fconfigure stdout -buffering", "line"},
        LaterCase{"stdout closed and a file opened after", "close stdout; open /dev/null r",
                  "puts -nonewline stdout {}; fconfigure stdout -buffering", "line"},
        LaterCase{"stdin closed and a file opened after", "close stdin; set f [open /dev/null w]; puts $f x",
                  "fconfigure stdin -buffering", "line"},
        LaterCase{"stdout closed in a child", "interp create c; c eval {close stdout}; close stdout",
                  "puts -nonewline stdout {}; fconfigure stdout -buffering", "line"}),
    [](const testing::TestParamInfo<LaterCase> &info) { return std::to_string(info.index); });

// Each statement's env is the server's environment as it is then, also on a thread that ran
// statements before.
TEST(Env, FollowsTheServersEnvironment) {
  // One lambda holds all the statements, so they run on one thread and an environment copied for
  // an earlier statement would show up in a later one.
  fake_host::on_server_thread([] {
    // Asks in two ways, so that an element that exists but has no value, or the reverse, is
    // noticed: an unset variable gives "0 {}", and one set to a gives "1 {TCL_UDF_PROBE a}".
    const std::string read = "list [info exists env(TCL_UDF_PROBE)] [array get env TCL_UDF_PROBE]";
    EXPECT_EQ(select_tcl({read}), "0 {}");
    setenv("TCL_UDF_PROBE", "a", 1);
    EXPECT_EQ(select_tcl({read}), "1 {TCL_UDF_PROBE a}");
    setenv("TCL_UDF_PROBE", "b", 1);
    EXPECT_EQ(select_tcl({read}), "1 {TCL_UDF_PROBE b}");
    // The child interpreter is created after the change to b, and has to see that value as well.
    EXPECT_EQ(select_tcl({"interp create c; c eval {set env(TCL_UDF_PROBE)}"}), "b");
    unsetenv("TCL_UDF_PROBE");
    EXPECT_EQ(select_tcl({read}), "0 {}");
    // The row's second argument reaches the script as the first element of args, so HOME as C
    // reads it is compared with HOME as Tcl reads it.
    EXPECT_EQ(select_tcl({"expr {[array size env] > 0 && $env(HOME) eq [lindex $args 0]}", env("HOME")}), "1");
  });
}

// A program started on a thread that blocks what the server's threads block.
std::string on_blocking_thread(const std::string &script) {
  std::string out;
  fake_host::on_server_thread([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGHUP);
    // A program inherits the signal mask of the thread that starts it. SIGHUP, SIGINT and SIGTERM
    // are signals 1, 2 and 15, that is bits 0, 1 and 14, so a program that kept this mask would
    // report SigBlk as 0000000000004003.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    out = select_tcl({script});
  });
  return out;
}

struct StartCase {
  const char *what;
  std::string script;
};
void PrintTo(const StartCase &c, std::ostream *os) { *os << c.what; }

class StartedProgram : public testing::TestWithParam<StartCase> {};

// The text stops inside an open bracket, which HasDefaultSignals closes after the script. With
// -line the anchors match at each line of the status file, and the group is non-capturing so that
// -inline returns one element per line. join then puts a space between the two lines.
const std::string signals_of_program = "join [regexp -all -inline -line {^Sig(?:Blk|Ign):.*$} ";
const std::string no_signals = "SigBlk:\t0000000000000000 SigIgn:\t0000000000000000";

// The script becomes a command substitution, so its value is that of its last command. This is why
// the "open |" case ends in `set s`, after closing the pipe.
TEST_P(StartedProgram, HasDefaultSignals) {
  EXPECT_EQ(on_blocking_thread(signals_of_program + "[" + GetParam().script + "]]"), no_signals);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, StartedProgram,
    testing::Values(StartCase{"exec", "exec cat /proc/self/status"},
                    StartCase{"open |", "set p [open {|cat /proc/self/status}]; set s [read $p]; close $p; set s"},
                    StartCase{"exec in a child", "interp create c; c eval {exec cat /proc/self/status}"},
                    StartCase{"exec hidden in a safe child", "interp create -safe s; interp invokehidden s exec cat /proc/self/status"}),
    [](const testing::TestParamInfo<StartCase> &info) { return std::to_string(info.index); });

// The counterpart of HasDefaultSignals: clearing the mask for the started program must not leave
// it cleared on the calling thread. The plain TEST can share the name, since the parameterized
// suite is registered as Scripts/StartedProgram.
TEST(StartedProgram, TheServerThreadKeepsItsMask) {
  fake_host::on_server_thread([] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    select_tcl({"exec true"});
    sigset_t now;
    // With a null set pthread_sigmask changes nothing and just stores the current mask in now.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGTERM), 1);
  });
}

// A panic outside any row, made through the stub table of the library's Tcl that an extension
// was given.
TEST(PanicDeathTest, WritesOneLineNamingTcl) {
  // The threadsafe style runs the test binary again for the child process, instead of forking from
  // a process that may already have other threads.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The statement runs in the child process, so neither the loaded extension nor the panic touches
  // this one. RTLD_NOLOAD returns a handle to the copy that `load` has already brought in, whose
  // stub table pointer is set. The pattern is anchored at both ends, so anything else on stderr,
  // before or after the line, fails the test.
  EXPECT_DEATH(
      {
        select_tcl({std::string("load ") + TCL_UDF_TESTEXT + " Testext"});
        void *extension = dlopen(TCL_UDF_TESTEXT, RTLD_NOW | RTLD_NOLOAD);
        const auto *stubs = *static_cast<const TclStubs *const *>(dlsym(extension, "testext_stubs"));
        stubs->tcl_Panic("max size for a Tcl value (%d bytes) exceeded", INT_MAX);
      },
      "^TCL: Tcl panicked, the server stops: max size for a Tcl value \\(2147483647 bytes\\) exceeded\n$");
}

}  // namespace
