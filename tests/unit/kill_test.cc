// A running script stops soon after its statement is killed, with the server's error for the
// reason and no Tcl text of its own; a script that is not killed runs on, however long.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "test_support.h"

using namespace std::chrono;

// An abandoned row's interpreter is never freed: what Tcl allocated for it, inside the library.
extern "C" const char *__lsan_default_suppressions() { return "leak:tcl_udf\n"; }

namespace {

struct Outcome {
  fake_host::Row row;
  std::vector<fake_host::Report> reports;
  double seconds_after_kill;
};

// Runs `script` on a server-sized thread, kills the statement after `delay` at `level`.
Outcome run_and_kill(const std::string &script, int level, unsigned reason = 1317,
                     milliseconds delay = milliseconds(300)) {
  Outcome out{};
  std::atomic<bool> done{false};
  steady_clock::time_point killed_at;
  std::thread killer([&] {
    std::this_thread::sleep_for(delay);
    killed_at = steady_clock::now();
    if (!done) fake_host::set_kill(level, reason);
    while (!done && steady_clock::now() - killed_at < seconds(10)) std::this_thread::sleep_for(milliseconds(10));
    if (!done) {
      ADD_FAILURE() << script << " still runs 10 s after the kill";
      std::quick_exit(1);  // the row's thread cannot be joined
    }
  });
  fake_host::on_server_thread([&] {
    fake_host::clear_reports();
    fake_host::CallSite site(1);
    out.row = site.row({script});
    out.reports = fake_host::reports();
  });
  done = true;
  killer.join();
  out.seconds_after_kill = duration<double>(steady_clock::now() - killed_at).count();
  fake_host::set_kill(0);
  return out;
}

class Killed : public testing::TestWithParam<const char *> {};

TEST_P(Killed, StopsWithTheServersReason) {
  const Outcome o = run_and_kill(GetParam(), 100);
  EXPECT_EQ(o.row.is_null, 1);
  EXPECT_FALSE(o.row.returned_result);
  EXPECT_EQ(o.row.buffer_bytes_written, 0);
  ASSERT_EQ(o.reports.size(), 1U) << "exactly the interruption, no Tcl error text";
  EXPECT_EQ(o.reports[0].number, 1317U);
  EXPECT_EQ(o.reports[0].message, "Query execution was interrupted");
  EXPECT_LT(o.seconds_after_kill, 1.0);
  EXPECT_EQ(fake_host::kill_checks_off_stack(), 0) << "the server was asked from the private stack";
}

INSTANTIATE_TEST_SUITE_P(Scripts, Killed,
                         testing::Values("while 1 {}", "proc f {} {while 1 {incr i}}; f", "after 60000",
                                         "vwait forever", "while 1 {catch {while 1 {}}}",
                                         "interp create c; c eval {while 1 {}}",
                                         "interp create -safe s; s eval {while 1 {}}",
                                         "while 1 {eval [list set x [incr i]]}",
                                         "coroutine co apply {{} {while 1 {yield}}}; while 1 co"));

// Commands of tens of milliseconds each: the kill waits for a few of them, not a thousand.
INSTANTIATE_TEST_SUITE_P(HeavyCommands, Killed,
                         testing::Values("while 1 {string repeat a 3000000}",
                                         "set s [string repeat {abc def } 1000000]; while 1 {regsub -all a $s b x}",
                                         "interp create c; c eval {while 1 {string repeat a 3000000}}",
                                         "interp create c; c eval {set s [string repeat {abc def } 1000000]; "
                                         "while 1 {regsub -all a $s b x}}",
                                         "proc f {} {string repeat a 10000000}; while 1 f"));

// Commands that would run for minutes in one call, bounded (bounded_commands.h): split on 30,000
// characters, one again and again, and string map of 10,000 pairs over 3,000,000 characters, refused;
// split of 100 MB on 95 characters (3.7 s alone), of 800 MB on one (8.6 s) and of 200 MB into
// characters (1.8 s), case conversions of 1 GB (5 s) and string repeat of 2 GB (3.5 s), a piece at
// a time.
INSTANTIATE_TEST_SUITE_P(BoundedCommands, Killed,
                         testing::Values("set s [string repeat b 3000000]; set c [string repeat a 30000]; "
                                         "while 1 {split $s $c}",
                                         "set s [string repeat b 3000000]; set m {}; "
                                         "for {set i 0} {$i < 10000} {incr i} {lappend m k$i v}; "
                                         "while 1 {catch {string map $m $s}}",
                                         "interp create -safe s; s eval {set s [string repeat b 3000000]; "
                                         "set c [string repeat a 30000]; while 1 {split $s $c}}",
                                         "set s [string repeat \\x7f 100000000]; set c {}; "
                                         "for {set i 32} {$i < 127} {incr i} {append c [format %c $i]}; split $s $c",
                                         "set s [string repeat abcdefgh 100000000]; split $s a",
                                         "set s [string repeat abcdefgh 25000000]; split $s {}",
                                         "set op toupper; string $op [string repeat abcdefgh 125000000]",
                                         "set op totitle; string $op [string repeat abcdefgh 125000000]",
                                         "string repeat a 2100000000",
                                         "proc f {} {string repeat \u00e4 1000000000}; f",
                                         // 200,000,000 numbers in one list (2.7 s alone)
                                         "set b [binary format x200000000]; binary scan $b c* v; llength $v"));

// Regular expressions matched in a loop of Tcl's own, one match a call (regexp_guard.h), alone for
// 4 to 21 s here; one caught, the kill stands; the pattern of a killed lsearch stays whole.
INSTANTIATE_TEST_SUITE_P(RegexpLoops, Killed,
                         testing::Values("set s [string repeat a 100000000]; regexp -all a $s",
                                         "set s [string repeat a 30000000]; regexp -all {(a)} $s m x",
                                         "set s [string repeat ab 50000000]; regsub -all {a|c} $s x",
                                         "lsearch -all -regexp [lrepeat 30000000 ab] {a|c}",
                                         "set p [string cat a | c]; lsearch -all -regexp [lrepeat 30000000 ab] $p; "
                                         "string length $p",
                                         "interp create c; c eval {regexp -all a [string repeat a 100000000]}",
                                         "set s [string repeat a 100000000]; catch {regexp -all a $s}; expr 1",
                                         // Backtracking inside one match (23 s alone), also in a child and in switch
                                         "regexp {^(?:(a*)\\1)*$} [string repeat a 27]",
                                         "interp create c; c eval {regsub {^(?:(a*)\\1)*$} [string repeat a 27] x}",
                                         "switch -regexp -- [string repeat a 27] {^(?:(a*)\\1)*$} {expr 1}"));

// Whatever a script does to a child's limits or with the child's stop, the kill stands.
INSTANTIATE_TEST_SUITE_P(
    ChildLimits, Killed,
    testing::Values("interp create c; interp limit c time -granularity 2000000000; c eval {while 1 {}}",
                    "interp create c; c limit time -granularity 2000000000; c eval {while 1 {}}",
                    "interp create c; interp limit c time -seconds {}; c eval {while 1 {}}",
                    "interp create c; interp limit c time -seconds [clock seconds] "
                    "-command {interp limit c time -seconds [expr {[clock seconds] + 3600}]}; c eval {while 1 {}}",
                    "interp create c; interp limit c commands -value 1000 "
                    "-command {interp limit c commands -value [expr {[interp limit c commands -value] * 2}]}; "
                    "c eval {while 1 {incr i}}",
                    "interp create c; rename c x; x limit time -granularity 2000000000; x eval {while 1 {}}",
                    "interp create c; c eval {interp create d}; interp limit {c d} time -seconds {}; "
                    "c eval {d eval {while 1 {}}}",
                    "interp create c; c eval {interp create d; interp limit d time -granularity 2000000000; "
                    "d eval {while 1 {}}}",
                    // Each child makes the next and goes on in it, under its own first look.
                    "set s {incr ::d; interp create x; x eval [list set s $s]; x eval $s}; catch {eval $s} r",
                    "set s {interp create x; x eval [list set s $s]; x eval $s}; eval $s"));

INSTANTIATE_TEST_SUITE_P(CaughtOrReturned, Killed,
                         testing::Values("interp create c; catch {c eval {while 1 {}}} r; set r",
                                         "interp create c; try {c eval {after 60000}} on error {} {}; expr 1",
                                         "interp create c; c eval {interp create d; catch {d eval {while 1 {}}}}; "
                                         "expr 1",
                                         "interp create c; while 1 {catch {c eval {while 1 {}}}}",
                                         "interp create c; catch {c eval {while 1 {}}}; "
                                         "interp limit c time -seconds [expr {[clock seconds] + 3600}]; "
                                         "c eval {while 1 {}}"));

// After the first look that finds the kill, no command of the script runs, whichever look it
// was: one that refuses a new child, or a long loop's. A script that catches the stop and then
// writes a file writes nothing.
class NothingRunsAfterTheStop : public testing::TestWithParam<const char *> {};

TEST_P(NothingRunsAfterTheStop, NoFileIsWritten) {
  const std::string file = "/tmp/tcl_udf_after_stop_" + std::to_string(getpid());
  for (int round = 0; round < 10; round++) {
    std::remove(file.c_str());
    const Outcome o = run_and_kill(std::string(GetParam()) + "; close [open " + file + " w]", 100, 1317,
                                   milliseconds(20 + 7 * round));
    EXPECT_EQ(o.row.is_null, 1);
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "round " << round << ": a command ran after the stop";
  }
  std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Catching, NothingRunsAfterTheStop,
                         testing::Values("while {![catch {interp delete [interp create]}]} {}",
                                         "while {![catch {string first ab [string repeat a 20000000]}]} {}",
                                         "while {![catch {expr {3**20000 % 7}}]} {}"));

// `string reverse` of 2 GB (5 s alone), killed once the string is made, reverses a piece at a
// time and stops within the bound of other kills.
TEST(Killed, DuringALongReverse) {
  const Outcome o = run_and_kill("set s [string repeat abcdefgh 250000000]; string reverse $s", 100, 1317, milliseconds(2500));
  EXPECT_EQ(o.row.is_null, 1);
  ASSERT_EQ(o.reports.size(), 1U);
  EXPECT_EQ(o.reports[0].number, 1317U);
  EXPECT_LT(o.seconds_after_kill, 1.0);
}

// A kill that comes during the row's last command, one long C call with no look in it, stands.
TEST(Killed, DuringALastLongCommand) {
  const Outcome o = run_and_kill("string length [binary format a400000000 x]", 100, 1317, milliseconds(50));
  EXPECT_EQ(o.row.is_null, 1);
  ASSERT_EQ(o.reports.size(), 1U);
  EXPECT_EQ(o.reports[0].number, 1317U);
}

// Waits in channel I/O and for started programs.
const char *const waits[] = {
    "set srv [socket -server {apply {{c a p} {set ::keep $c}}} -myaddr 127.0.0.1 0]; "
    "set s [socket 127.0.0.1 [lindex [fconfigure $srv -sockname] 2]]; update; gets $s",
    "set srv [socket -server {apply {{c a p} {set ::keep $c}}} -myaddr 127.0.0.1 0]; "
    "set s [socket 127.0.0.1 [lindex [fconfigure $srv -sockname] 2]]; puts $s [string repeat x 100000000]",
    "lassign [chan pipe] r w; read $r",
    "set p /tmp/tcl-udf-fifo-[pid]; file delete $p; exec mkfifo $p; set f [open $p r+]; file delete $p; gets $f",
    "exec sleep 5",
    "exec sleep 5 | sleep 5",
    "set f [open {|sleep 5}]; read $f",
    "set f [open {|sleep 5}]; close $f",
    "set f [open {|cat} r+]; gets $f",
    "interp create c; c eval {exec sleep 5}",
    "interp create -safe s; interp invokehidden s exec sleep 5",
};
INSTANTIATE_TEST_SUITE_P(Waits, Killed, testing::ValuesIn(waits));

// The calling process's children, by name ("sleep").
std::vector<std::string> children() {
  std::vector<std::string> found;
  DIR *proc = opendir("/proc");
  for (dirent *e = readdir(proc); e != nullptr; e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find(')') == std::string::npos) continue;
    long parent = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + line.rfind(')') + 1, " %c %ld", &state, &parent) == 2 && parent == getpid())
      found.push_back(line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1));
  }
  closedir(proc);
  return found;
}

class KilledProgram : public testing::TestWithParam<const char *> {};

// Stopped and reaped by the end of the row; a program that ignores SIGTERM gets SIGKILL.
TEST_P(KilledProgram, IsGoneAfterTheRow) {
  const Outcome o = run_and_kill(GetParam(), 100);
  EXPECT_EQ(o.row.is_null, 1);
  EXPECT_LT(o.seconds_after_kill, 1.0);
  EXPECT_EQ(children(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Programs, KilledProgram,
                         testing::Values("exec sleep 5", "exec sleep 5 | sleep 5", "set f [open {|sleep 5}]; read $f",
                                         "set f [open {|sleep 5}]; close $f", "set f [open {|sleep 5}]; while 1 {}",
                                         "exec sh -c {trap {} TERM; sleep 5}"));

TEST(Killed, LongScriptOfShortCommands) {
  std::string script;
  for (int i = 0; i < 3000000; i++) script += "incr x;";
  const Outcome o = run_and_kill(script, 100, 1317, milliseconds(30));
  EXPECT_EQ(o.row.is_null, 1);
  EXPECT_LT(o.seconds_after_kill, 1.0);
}

TEST(Killed, SoftKillGivesItsOwnReason) {
  const Outcome o = run_and_kill("while 1 {}", 50, 1969);
  EXPECT_EQ(o.row.is_null, 1);
  ASSERT_EQ(o.reports.size(), 1U);
  EXPECT_EQ(o.reports[0].number, 1969U);
  EXPECT_EQ(o.reports[0].message, "Query execution was interrupted (max_statement_time exceeded)");
}

TEST(Killed, ReasonWhoseMessageNeedsArgumentsGetsAPlainText) {
  const Outcome o = run_and_kill("while 1 {}", 100, 1290);  // max_session_mem_used's
  ASSERT_EQ(o.reports.size(), 1U);
  EXPECT_EQ(o.reports[0].number, 1290U);
  EXPECT_EQ(o.reports[0].format, "%s");
  EXPECT_EQ(o.reports[0].message, "Query execution was interrupted");
}

TEST(Killed, InterruptionWithoutAnErrorReportsNothing) {
  const Outcome o = run_and_kill("while 1 {}", 50, 0);
  EXPECT_EQ(o.row.is_null, 1);
  EXPECT_TRUE(o.reports.empty());
}

TEST(NotKilled, LongScriptsRunToTheirEnd) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    const int before = fake_host::kill_checks();
    EXPECT_EQ(site.row({"after 350; set t [clock milliseconds]; while {[clock milliseconds] - $t < 350} {}; expr 7"}).value,
              "7");
    EXPECT_GE(fake_host::kill_checks() - before, 30) << "looked every 10 ms";
    EXPECT_EQ(site.row({"interp create c; c eval {after 250; expr 8}"}).value, "8");
  });
}

struct Limited {
  const char *script;
  const char *value;
};

class ScriptLimits : public testing::TestWithParam<Limited> {};

// A script's own limits on its children work as in tclsh, the kill watch notwithstanding.
TEST_P(ScriptLimits, WorkAsInTclsh) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    const auto start = steady_clock::now();
    EXPECT_EQ(site.row({GetParam().script}).value, GetParam().value);
    EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 1.5);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptLimits,
    testing::Values(
        Limited{"interp create c; interp limit c time -seconds [expr {[clock seconds] + 1}]; "
                "catch {c eval {while 1 {}}} r; set r",
                "time limit exceeded"},
        Limited{"interp create c; set t [clock milliseconds]; set d [expr {$t + 200}]; "
                "interp limit c time -seconds [expr {$d / 1000}] -milliseconds [expr {$d % 1000}]; "
                "catch {c eval {while 1 {}}} r; list $r [expr {[clock milliseconds] - $t < 500}] $::errorCode",
                "{time limit exceeded} 1 {TCL LIMIT TIME}"},
        Limited{"interp create c; set n 0; set d [expr {[clock milliseconds] + 100}]; "
                "interp limit c time -seconds [expr {$d / 1000}] -milliseconds [expr {$d % 1000}] -command {"
                "incr n; if {$n < 3} {set d [expr {[clock milliseconds] + 100}]; "
                "interp limit c time -seconds [expr {$d / 1000}] -milliseconds [expr {$d % 1000}]}}; "
                "catch {c eval {while 1 {}}} r; list $r $n",
                "{time limit exceeded} 3"},
        Limited{"interp create c; interp limit c commands -value 1000; catch {c eval {while 1 {incr i}}} r; set r",
                "command count limit exceeded"},
        Limited{"interp create c; interp limit c time", "-command {} -granularity 10 -milliseconds {} -seconds {}"},
        Limited{"interp create c; c limit time -seconds 2000000000 -command foo -granularity 3; "
                "list [interp limit c time] [c limit time -command] [c limit time -granularity]",
                "{-command foo -granularity 3 -milliseconds 0 -seconds 2000000000} foo 3"},
        Limited{"interp create c; interp limit c time -seconds 1; interp limit c time -seconds {}; "
                "c eval {after 300; expr 5}",
                "5"},
        Limited{"interp create c; interp limit c time -seconds 2000000000; c eval {interp create d}; "
                "interp limit {c d} time -seconds",
                "2000000000"},
        Limited{"interp create x; interp limit x time -seconds 0 -command {interp limit x time -command {}; "
                "interp delete x}; catch {x eval {while 1 {}}} r; list $r [interp exists x]",
                "{time limit exceeded} 0"},
        Limited{"interp create x; interp limit x time -seconds 0 -command {interp delete x}; "
                "catch {x eval {while 1 {catch {while 1 {}}}}} r; set r",
                "time limit exceeded"}),
    [](const testing::TestParamInfo<Limited> &info) { return std::to_string(info.index); });

// A child's own time limit stops `dict create` and `array set` of many pairs between pieces, as
// a kill does: the child's run that reaches its limit stops well before the whole one ends.
TEST(ScriptLimit, StopsPairsBetweenPieces) {
  for (const char *put : {"dict create {*}$l", "array set a $l"}) {
    fake_host::on_server_thread([put] {
      fake_host::CallSite site(1);
      const std::string script = std::string("set l [lsearch -all [lrepeat 6000000 x] x]; interp create c; c eval [list set l $l]; ") +
                                 "set t [clock microseconds]; c eval {" + put + "}; set whole [expr {[clock microseconds] - $t}]; " +
                                 "c eval {unset -nocomplain a}; " +
                                 "set e [expr {[clock milliseconds] + 20}]; interp limit c time -seconds [expr {$e / 1000}] -milliseconds [expr {$e % 1000}]; " +
                                 "set t [clock microseconds]; catch {c eval {" + put + "}} r; " +
                                 "set cut [expr {[clock microseconds] - $t}]; list $r [expr {$cut < $whole / 2}] $cut $whole";
      const std::string value = site.row({script}).value;
      EXPECT_EQ(value.substr(0, value.rfind(' ', value.rfind(' ') - 1)), "{time limit exceeded} 1") << put << ": " << value;
    });
  }
}

struct Formatted {
  const char *script;
  const char *value;  // or the start of the error text
};

class Format : public testing::TestWithParam<Formatted> {};

// A field whose filling alone would run for seconds, past any kill, is refused; others are as in tclsh.
TEST_P(Format, RefusesOnlyFieldsThatRunForSeconds) {
  fake_host::on_server_thread([] {
    fake_host::clear_reports();
    fake_host::CallSite site(1);
    const auto start = steady_clock::now();
    const fake_host::Row row = site.row({GetParam().script});
    EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 1.0);
    const std::string expected = GetParam().value;
    if (row.is_null == 0) {
      EXPECT_EQ(row.value, expected);
    } else {
      ASSERT_EQ(fake_host::reports().size(), 1U);
      EXPECT_EQ(fake_host::reports()[0].message.substr(0, expected.size()), expected);
    }
  });
}

const char *const refused = "format: a field width or precision over 50000000 is not allowed here";
INSTANTIATE_TEST_SUITE_P(Cases, Format,
                         testing::Values(Formatted{"format %2100000000s x", refused},
                                         Formatted{"format %.2100000000f 1.0", refused},
                                         Formatted{"format %*s 2100000000 x", refused},
                                         Formatted{"format %*s -2100000000 x", refused},
                                         Formatted{"format {%d %.*f} 1 2100000000 1.0", refused},
                                         Formatted{"format {%2$s %1$60000000s} a b", refused},
                                         Formatted{"proc f {} {format %2100000000s x}; f", refused},
                                         Formatted{"format {%5s|%-3d|%.2f|%*d|%%} x 7 3.14159 4 9", "    x|7  |3.14|   9|%"},
                                         Formatted{"format {%2$s %1$s} a b", "b a"},
                                         Formatted{"string length [format %1000000s x]", "1000000"},
                                         Formatted{"format %*s 3 x", "  x"},
                                         Formatted{"format {%05d|%-5d|%+d} 42 42 42", "00042|42   |+42"}),
                         [](const testing::TestParamInfo<Formatted> &info) { return std::to_string(info.index); });

// Results Tcl cannot count (over 2^31 - 1 bytes: it would return them empty) are refused; others
// are as in tclsh.
class BinaryFormat : public testing::TestWithParam<Formatted> {};

TEST_P(BinaryFormat, RefusesOnlyResultsTclCannotCount) {
  const std::string row = fake_host::select_tcl({GetParam().script});
  EXPECT_EQ(row.substr(0, strlen(GetParam().value)), GetParam().value);
}

const char *const too_long = "ERROR 1105: binary format: a result over 2147483647 bytes is not allowed here";
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryFormat,
    testing::Values(Formatted{"binary format a2000000000a2000000000 x y", too_long},
                    Formatted{"binary format a3000000000 x", too_long},
                    Formatted{"binary format @2147483648", too_long},
                    Formatted{"binary format x2000000000x2000000000", too_long},
                    Formatted{"binary format [string repeat B2000000000 9] 1 1 1 1 1 1 1 1 1", too_long},
                    Formatted{"proc f {} {binary format a2000000000a2000000000 x y}; f", too_long},
                    Formatted{"binary encode hex [binary format a3x2@1c*S 1 {2 3} 4]", "3102030004"},
                    Formatted{"binary encode hex [binary format B* 10100000]", "a0"},
                    Formatted{"binary format a*A3 xyz q", "xyzq  "},
                    Formatted{"string length [binary format x1000X999a1 x]", "1000"},
                    Formatted{"binary format w300000000 {1 2}", "ERROR 1105: number of elements in list does not match count"},
                    Formatted{"binary format z 1", "ERROR 1105: bad field specifier \"z\""}),
    [](const testing::TestParamInfo<Formatted> &info) { return std::to_string(info.index); });

struct Split {
  const char *what;
  const char *setup;     // sets s and c; `raw` makes a string of the bytes given in hex, as Tcl keeps them
  const char *expected;  // the list's length and bytes as tclsh 8.6 gives them
};
void PrintTo(const Split &c, std::ostream *os) { *os << c.what; }

// The row's value for split's case: r, the list, summed up by `summary`.
std::string split_row(const Split &c, const std::string &summary) {
  std::string value;
  fake_host::on_server_thread([&] {
    fake_host::CallSite site(1);
    value = site.row({std::string("proc raw h {encoding convertfrom identity [binary decode hex $h]}; ") + c.setup +
                      "; set r [split $s $c]; " + summary})
                .value;
  });
  return value;
}

class SplitOnMany : public testing::TestWithParam<Split> {};

// Split characters of more than 128 bytes go to Tcl's split each once; the list is Tcl's, byte for
// byte, also where Tcl reads its characters oddly: a string it keeps with a raw NUL (its split on
// one byte stops there, on more does not), and trail bytes that follow a high surrogate.
TEST_P(SplitOnMany, GivesTclsOwnList) {
  EXPECT_EQ(split_row(GetParam(), "list [llength $r] [binary encode hex [encoding convertto identity $r]]"),
            GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitOnMany,
    testing::Values(
        Split{"ASCII again and again", "set s {a,b;c,,d;;e}; set c [string repeat {,;} 100]",
              "7 6120622063207b7d2064207b7d2065"},
        Split{"one character again and again", "set s {a,b,,c,}; set c [string repeat , 200]",
              "5 612062207b7d2063207b7d"},
        Split{"one character, a raw NUL in the string", "set s [raw 612c002c622c]; set c [string repeat , 200]",
              "4 6120002062207b7d"},
        Split{"NUL among the split characters", "set s a\\0b,c\\0\\0d; set c [string repeat \\0, 100]",
              "5 6120622063207b7d2064"},
        Split{"characters past ASCII again",
              "set s x\\u00e4y\\u4e2dz,w\\u00e4; set c [string repeat \\u00e4\\u4e2d, 70]",
              "5 782079207a2077207b7d"},
        Split{"distinct characters past ASCII",
              "set s a\\u0105b\\u0200c\\u0300d; set c {}; for {set i 256} {$i < 600} {incr i} {append c [format %c $i]}",
              "3 6120622063cc8064"},
        Split{"every ASCII character",
              "set s {a b\tc}; set c {}; for {set i 0} {$i < 128} {incr i} {append c [format %c $i]}; append c $c",
              "6 7b7d207b7d207b7d207b7d207b7d207b7d"},
        Split{"characters past U+FFFF, as surrogates",
              "set s a[raw f09f9880]b[raw f09f8c80]c; set c [string repeat [raw f09f9880] 40]",
              "3 61207b7d2062f09f8c8063"},
        Split{"a high surrogate without its low one", "set s x[raw f09f9880]y; set c [raw eda0bd][string repeat a 200]",
              "2 78209f988079"},
        Split{"trail bytes first, read after the high surrogate matched",
              "set s x[raw f09f9880]y; set c [raw 9f9880][raw eda0bd][string repeat a 200]", "3 78207b7d2079"},
        Split{"trail bytes first, read after the last character",
              "set s x[raw f09f9880]y; set c [raw 9f9880][raw eda4bd][string repeat a 200][raw eda4bd]", "2 78f02079"},
        Split{"trail bytes first, nothing after", "set s x[raw 9f9880]y; set c [raw 9f9880][string repeat a 200]",
              "4 78207b7d207b7d2079"},
        Split{"a lead byte short of its trail bytes at the end",
              "set s x[raw e282]y\\u20ac; set c [string repeat a 200][raw e282]",
              "3 78207b7d2079e282ac"},
        Split{"128 bytes, as they are", "set s a,b; set c [string repeat , 128]", "2 612062"},
        Split{"129 bytes", "set s a,b; set c [string repeat , 129]", "2 612062"},
        Split{"no split characters", "set s a\\u00e4b; set c {}", "3 6120c3a42062"},
        Split{"an empty string", "set s {}; set c [string repeat , 200]", "0 {}"}),
    [](const testing::TestParamInfo<Split> &info) { return test_support::case_name(info.param.what); });

// Tcl's split on the one byte of a raw NUL writes outside the list it builds, and the thread's
// allocator aborts: it splits on Tcl's own NUL instead, as on a raw NUL among others.
TEST(Split, OnARawNulSplitsAsOnTclsNul) {
  EXPECT_EQ(split_row({"", "set s [raw 612c00622c]; set c [raw 00]", ""}, "set r"), "a, b,");
  EXPECT_EQ(split_row({"", "set s [raw 61c080622c00]; set c [raw 00]", ""}, "set r"), "a b, {}");
}

class SplitLong : public testing::TestWithParam<Split> {};

// A string of more than 256 KiB is split a piece at a time, cut before ASCII split characters; the
// list is Tcl's whole one (its length, and the CRC of its elements joined with |, as tclsh gave them).
TEST_P(SplitLong, GivesTclsOwnList) {
  EXPECT_EQ(split_row(GetParam(), "list [llength $r] [zlib crc32 [encoding convertto identity [join $r |]]]"),
            GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitLong,
    testing::Values(
        Split{"many short elements", "set s [string repeat {ab,cd;} 300000]; set c {,;}", "600001 3087163305"},
        Split{"long elements", "set s [string repeat x 300000],[string repeat y 300000]\\;z; set c {,;}", "3 4192032463"},
        Split{"separators only", "set s [string repeat , 600000]; set c {;,}", "600001 669521028"},
        Split{"past ASCII and a raw NUL",
              "set s [string repeat \\u00e4 200000],[raw 00]q\\;[string repeat \\u00fc 200000][raw 00],; set c \",;\\u00fc\"",
              "200004 2012537553"},
        Split{"a separator last", "set s [string repeat a 300000],; set c {,;}", "2 1888604173"},
        Split{"no ASCII split character", "set s [string repeat a\\u00e4b 200000]; set c \\u00e4\\u00f6", "200001 2043617267"},
        Split{"many split characters", "set s [string repeat {ab,cd;} 300000]; set c [string repeat {,;} 100]",
              "600001 3087163305"},
        Split{"separators past ASCII only", "set s [string repeat ab\\u00fc 300000]x; set c \\u00fc\\u00f6",
              "300001 2218822925"},
        Split{"ASCII that parts nothing", "set s [string repeat {abcdefgh} 100000]\\u00e4,z; set c \",\\u00e4\"",
              "3 3564545136"},
        Split{"one split character", "set s [string repeat {ab,cd;} 300000]; set c ,", "300001 45471293"},
        Split{"one split character only", "set s [string repeat , 600000]; set c ,", "600001 669521028"},
        // Tcl's split on one byte stops at a raw NUL: the rest is its last element.
        Split{"one split character and a raw NUL", "set s [string repeat a,b 100000][raw 00][string repeat c,d 100000]; set c ,",
              "100001 538482968"},
        Split{"into characters", "set s [string repeat ab\u00e4c 100000]; set c {}", "400000 2454594903"},
        Split{"into ASCII characters", "set s [string repeat x 300000]; set c {}", "300000 2938269640"},
        Split{"into characters past ASCII", "set s [string repeat \u00e4\u00fc 300000]a; set c {}", "600001 3216009057"}),
    [](const testing::TestParamInfo<Split> &info) { return test_support::case_name(info.param.what); });

struct Mapped {
  const char *script;
  const char *value;      // its result, or where a code is given the start of its error text
  const char *code = "";  // the error code
};
void PrintTo(const Mapped &c, std::ostream *os) { *os << c.script; }

// The row's value for `setup` then the case's script, an error as "code|message"; and what the
// case expects of it.
std::string caught_row(const std::string &setup, const Mapped &c) {
  std::string value;
  fake_host::on_server_thread([&] {
    fake_host::CallSite site(1);
    value = site.row({setup + "if {[catch {" + c.script + "} r o]} {set r \"[dict get $o -errorcode]|$r\"}; set r"}).value;
  });
  return value;
}
std::string expected(const Mapped &c) { return *c.code == 0 ? c.value : std::string(c.code) + "|" + c.value; }

class StringMap : public testing::TestWithParam<Mapped> {};

// A map of many pairs over a long string, whose trying of each pair at each character would run
// for seconds past any kill, is refused; maps under the limit give Tcl's results. `m` (and the dict
// `d`) has 1000 pairs, the first of which maps `a`, so that those under the limit run fast.
TEST_P(StringMap, RefusesOnlyMapsThatRunForSeconds) {
  const std::string value = caught_row(
      "set m {a b}; for {set i 1} {$i < 1000} {incr i} {lappend m k$i v$i}; set d [dict create {*}$m]; ", GetParam());
  const std::string whole = expected(GetParam());
  EXPECT_EQ(value.substr(0, *GetParam().code == 0 ? std::string::npos : whole.size()), whole);
}
const char *const map_refused = "string map: 1000 pairs over 2000001 characters are not allowed here";
INSTANTIATE_TEST_SUITE_P(
    Cases, StringMap,
    testing::Values(
        Mapped{"string map {a b c d} abcabc", "bbdbbd"},
        Mapped{"string map -nocase {A x C y} abcABC", "xbyxBy"},
        Mapped{"string map -noc {A x C y} abcABC", "xbyxBy"},
        Mapped{"string map [dict create a 1 b 2] abc", "12c"},
        Mapped{"proc g s {string map {a b} $s}; g aXa", "bXb"},
        Mapped{"string length [string map $m [string repeat a 2000000]]", "2000000"},
        Mapped{"string length [string map $m [string repeat a 2000001]]",
               "string map: 1000 pairs over 2000001 characters are not allowed here (over 2000000000 pairs times "
               "characters, a third of that with -nocase): trying each would run for seconds that a kill cannot "
               "interrupt",
               "TCL UDF MAP"},
        Mapped{"string length [string map -nocase $m [string repeat a 666666]]", "666666"},
        Mapped{"string length [string map -nocase $m [string repeat a 666667]]",
               "string map: 1000 pairs over 666667 characters are not allowed here", "TCL UDF MAP"},
        Mapped{"string length [string map $m [string repeat \\u00e4 2000000]]", "2000000"},
        Mapped{"string length [string map $m [string repeat \\u00e4 2000001]]",
               map_refused, "TCL UDF MAP"},
        Mapped{"string map $d [string repeat a 2000001]",
               map_refused, "TCL UDF MAP"},
        Mapped{"proc f {m s} {string map $m $s}; f $m [string repeat a 2000001]",
               map_refused, "TCL UDF MAP"},
        Mapped{"set big [lrepeat 40000 ab c]; string map $big $big",
               "string map: 40000 pairs over 199999 characters are not allowed here", "TCL UDF MAP"},
        Mapped{"string map [lrange $m 1 end] [string repeat a 2000001]",
               "char map list unbalanced", "TCL OPERATION MAP UNBALANCED"},
        Mapped{"string map -nocasex $m [string repeat a 2000001]",
               "bad option \"-nocasex\": must be -nocase", "TCL LOOKUP INDEX option -nocasex"},
        Mapped{"string map {a b} [string repeat a 2000001]; string map [list a [string repeat b 10]] a", "bbbbbbbbbb"}),
    [](const testing::TestParamInfo<Mapped> &info) { return std::to_string(info.index); });

class LongSearch : public testing::TestWithParam<Mapped> {};

// `string first` and `string last` of a needle long enough for the library's own search
// (bounded_commands.h) give Tcl's results, as tclsh gave them: `n` (10,001 characters) in `h`
// (40,001), and the same past ASCII in `v` and `u`.
TEST_P(LongSearch, GivesTclsResult) {
  EXPECT_EQ(caught_row("set h [string repeat ab 10000]c[string repeat ab 10000]; set n [string repeat ab 5000]c; "
                       "set u [string repeat \u00e4b 10000]\u00e7[string repeat \u00e4b 10000]; "
                       "set v [string repeat \u00e4b 5000]\u00e7; ",
                       GetParam()),
            expected(GetParam()));
}
INSTANTIATE_TEST_SUITE_P(
    Cases, LongSearch,
    testing::Values(Mapped{"string first $n $h", "10000"}, Mapped{"string first $n $h 10000", "10000"},
                    Mapped{"string first $n $h 10001", "-1"}, Mapped{"string first $n $h end-30001", "10000"},
                    Mapped{"string first $n $h -5", "10000"}, Mapped{"string first $n $h 99999", "-1"},
                    Mapped{"string first $n $h bad", "bad index \"bad\": must be integer?[+-]integer? or end?[+-]integer?",
                           "TCL VALUE INDEX"},
                    Mapped{"string last $n $h", "10000"}, Mapped{"string last $n $h 20000", "10000"},
                    Mapped{"string last $n $h 19999", "-1"}, Mapped{"string last $n $h end", "10000"},
                    Mapped{"string last $n $h -1", "-1"}, Mapped{"string last $n $h 1+19999", "10000"},
                    Mapped{"string first $v $u", "10000"}, Mapped{"string last $v $u end-20001", "-1"},
                    Mapped{"string first $n $u", "-1"}, Mapped{"string last $h $h", "0"},
                    Mapped{"string first $h $h 1", "-1"}),
    [](const testing::TestParamInfo<Mapped> &info) { return std::to_string(info.index); });

class PieceByPiece : public testing::TestWithParam<Mapped> {};

// Strings that the library builds a piece at a time (bounded_commands.h) are Tcl's, as tclsh gave
// them (their length and the CRC of their bytes), and so are the errors.
TEST_P(PieceByPiece, GivesTclsString) {
  EXPECT_EQ(caught_row("proc sum r {list [string length $r] [zlib crc32 [encoding convertto identity $r]]}; "
                       "proc raw h {encoding convertfrom identity [binary decode hex $h]}; "
                       "set up toupper; set low tolower; set title totitle; ",
                       GetParam()),
            expected(GetParam()));
}
// `string repeat` of results over 16 MB: pieces that end inside the repeated string or its
// characters, strings longer than a piece; values without their bytes are Tcl's to repeat.
INSTANTIATE_TEST_SUITE_P(
    Repeats, PieceByPiece,
    testing::Values(Mapped{"sum [string repeat a 20000000]", "20000000 3014773552"},
                    Mapped{"sum [string repeat abc 7000001]", "21000003 889419235"},
                    Mapped{"sum [string repeat \u00e4\u20ac 4000000]", "8000000 2637956698"},
                    Mapped{"sum [string repeat [string repeat xy 9000000]z 2]", "36000002 1401223017"},
                    Mapped{"sum [string repeat [list a {b c}] 5000000]", "35000000 3378949604"},
                    Mapped{"sum [string repeat [binary format a3 xyz] 6000000]", "18000000 3685152472"},
                    Mapped{"proc f {s n} {string repeat $s $n}; sum [f \u00e4b 9000000]", "18000000 1595562561"},
                    Mapped{"string repeat abc 1000000000", "result exceeds max size for a Tcl value (2147483647 bytes)",
                           "TCL MEMORY"},
                    Mapped{"string repeat abc 0x10", "abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabc"},
                    Mapped{"string repeat abc -5", ""}, Mapped{"string repeat abc 1", "abc"},
                    Mapped{"string repeat {} 100000000", ""}),
    [](const testing::TestParamInfo<Mapped> &info) { return std::to_string(info.index); });

// `dict create` and `array set` of over 1,048,576 pairs, put a piece at a time: Tcl's dict and
// array, in Tcl's order, with its errors; a write trace sees every element set.
INSTANTIATE_TEST_SUITE_P(
    Pairs, PieceByPiece,
    testing::Values(Mapped{"set d [dict create {*}[lsearch -all [lrepeat 3000000 x] x]]; "
                           "list [dict size $d] [dict get $d 2999998] [lindex [dict keys $d] end]",
                           "1500000 2999999 2999998"},
                    Mapped{"dict create {*}[lrepeat 1500000 a b] c d a e", "a e c d"},
                    Mapped{"dict create {*}[lrepeat 3000001 k]", "wrong # args: should be \"dict create ?key value ...?\"",
                           "TCL WRONGARGS"},
                    Mapped{"array set a [lsearch -all [lrepeat 3000000 x] x]; list [array size a] $a(0) $a(2999998)",
                           "1500000 1 2999999"},
                    Mapped{"array set k [lrepeat 3000000 k]; array get k", "k k"},
                    Mapped{"array set o [lrepeat 3000001 k]", "list must have an even number of elements",
                           "TCL ARGUMENT FORMAT"},
                    Mapped{"set s 1; array set s [lrepeat 3000000 k]", "can't set \"s(k)\": variable isn't array",
                           "TCL LOOKUP VARNAME s"},
                    Mapped{"trace add variable t write {apply {{n i o} {incr ::n}}}; set ::n 0; "
                           "array set t [lrepeat 3000000 k]; set n",
                           "1500000"}),
    [](const testing::TestParamInfo<Mapped> &info) { return std::to_string(info.index); });

// Case conversions and reversals of strings over 256 KB: characters whose other case is shorter (U+0131, U+0130)
// or would be longer (U+0250, U+2C6F, which Tcl keeps), title case only for the first character,
// pieces that end in characters past ASCII; a raw NUL, where Tcl's conversion ends, and indices
// are Tcl's. The subcommand is named by a variable: Tcl 8.6.13 compiles `string toupper` inline
// where it can.
INSTANTIATE_TEST_SUITE_P(
    Conversions, PieceByPiece,
    testing::Values(Mapped{"sum [string $up [string repeat abc\u00e4\u0131\u0250x 100000]]", "700000 1249592175"},
                    Mapped{"sum [string $low [string repeat ABC\u00c4\u0130\u2c6fX 100000]]", "700000 3676559925"},
                    Mapped{"sum [string $title [string repeat \u01c6bC\u00e4 100000]]", "400000 2559514034"},
                    Mapped{"sum [string $title [string repeat A 300000]]", "300000 2623171704"},
                    Mapped{"sum [string $up [string repeat \u00e4 300000]z]", "300001 34558038"},
                    Mapped{"sum [string $up [string repeat a 300000][raw 00]b]", "300000 1457732219"},
                    Mapped{"string range [string $up [string repeat a 300000] 1 2] 0 4", "aAAaa"},
                    Mapped{"sum [string reverse [string repeat abc\u00e4\u20acx 100000]]", "600000 1232289005"},
                    Mapped{"sum [string reverse [string repeat ab\\U1F600c 100000]]", "400000 2531199704"},
                    Mapped{"sum [string reverse [string repeat xyz 100000]]", "300000 1251140908"},
                    Mapped{"sum [string reverse [string repeat \u00e4\u00fc 200000]]", "400000 2429560051"}),
    [](const testing::TestParamInfo<Mapped> &info) { return std::to_string(info.index); });


// A literal map of one pair stays compiled inline, as Tcl compiles it (tcl::unsupported is the full
// library's only).
TEST(StringMap, OfOneLiteralPairStaysCompiled) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    const fake_host::Row row =
        site.row({"proc g s {string map {a b} $s}; g a; string match {*strmap*} [tcl::unsupported::disassemble proc g]"});
    if (row.is_null != 0) GTEST_SKIP() << "no tcl::unsupported here";
    EXPECT_EQ(row.value, "1");
  });
}

// What the transform and exec of ours keep as Tcl has it, with no kill.
struct Kept {
  const char *script;
  const char *value;
};
const Kept kept[] = {
    {"exec echo hi", "hi"},
    {"exec -keepnewline echo hi", "hi\n"},
    {"exec -- echo a | tr a b", "b"},
    {"list [catch {exec sh -c {exit 3}} m] $m", "1 {child process exited abnormally}"},
    {"catch {exec sh -c {echo out; echo err >&2}} m; set m", "out\nerr"},
    {"exec -ignorestderr sh -c {echo out; echo err >&2}", "out"},
    {"exec sh -c {echo out >/dev/null}", ""},
    {"catch {exec -bogus true} m; set m", "bad option \"-bogus\": must be -ignorestderr, -keepnewline, or --"},
    {"string is integer [exec true &]", "1"},
    {"set f [open {|tr a b} r+]; puts $f aaa; close $f write; set r [read $f]; close $f; set r", "bbb\n"},
    {"set f [open {|tr a b} r+]; puts $f aaa; chan close $f write; set r [read $f]; chan close $f; set r", "bbb\n"},
    {"set f [open {|cat} r+]; fconfigure $f -buffering line; puts $f abc; set r [gets $f]; close $f; set r", "abc"},
    {"list [catch {close [open {|sh -c {exit 2}}]} m] $m", "1 {child process exited abnormally}"},
    {"lassign [chan pipe] r w; puts $w x; close $w; list [gets $r] [eof $r] [gets $r] [eof $r]", "x 0 {} 1"},
    {"set srv [socket -server {apply {{c a p} {puts $c hello; close $c}}} -myaddr 127.0.0.1 0]; "
     "set s [socket 127.0.0.1 [lindex [fconfigure $srv -sockname] 2]]; update; "
     "list [gets $s] [lindex [fconfigure $s -peername] 0] [llength [fconfigure $s]]",
     "hello 127.0.0.1 16"},
    {"set srv [socket -server {apply {{c a p} {set ::c $c}}} -myaddr 127.0.0.1 0]; "
     "set s [socket 127.0.0.1 [lindex [fconfigure $srv -sockname] 2]]; update; fconfigure $s -blocking 0; "
     "list [read $s] [fblocked $s]",
     "{} 1"},
    {"set srv [socket -server {apply {{c a p} {set ::c $c}}} -myaddr 127.0.0.1 0]; "
     "set s [socket 127.0.0.1 [lindex [fconfigure $srv -sockname] 2]]; update; puts $s ab; close $s write; read $::c",
     "ab\n"},
    {"list [catch {socket 127.0.0.1 1} m] $m", "1 {couldn't open socket: connection refused}"},
    {"set srv [socket -server {apply {{c a p} {puts $c hi; close $c}}} -myaddr 127.0.0.1 0]; "
     "set s [socket localhost [lindex [fconfigure $srv -sockname] 2]]; update; gets $s",
     "hi"},
    {"set srv [socket -server {apply {{c a p} {puts $c hi; close $c}}} -myaddr 127.0.0.1 0]; "
     "set s [socket -async 127.0.0.1 [lindex [fconfigure $srv -sockname] 2]]; update; list [gets $s] [gets $s]",
     "hi {}"},
    {"set srv [socket -server {apply {{c a p} {puts $c hi; flush $c}}} -myaddr 127.0.0.1 0]; "
     "set s [socket 127.0.0.1 [lindex [fconfigure $srv -sockname] 2]]; "
     "fileevent $s readable {set ::got [gets $s]}; vwait ::got; set ::got",
     "hi"},
};

TEST(NotKilled, ChannelsAndProgramsBehaveAsTclsOwn) {
  fake_host::on_server_thread([] {
    for (const Kept &k : kept) {
      fake_host::CallSite site(1);
      const fake_host::Row row = site.row({k.script});
      EXPECT_EQ(row.value, k.value) << k.script;
      EXPECT_EQ(row.is_null, 0) << k.script;
    }
  });
}

// Returns a socket listening on a free loopback port with `backlog`, its address in *address; -1
// where that fails.
int loopback_listener(int backlog, sockaddr_in *address) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (bind(listener, reinterpret_cast<sockaddr *>(address), sizeof *address) != 0 || listen(listener, backlog) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(address), &length) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// A loopback port whose backlog is full, so that the kernel drops the SYNs of a connect to it: the
// connect waits until the system gives up, about two minutes.
struct PortThatDoesNotAnswer {
  sockaddr_in address = {};
  int listener = loopback_listener(0, &address);
  std::vector<int> fillers;
  PortThatDoesNotAnswer() {
    for (int i = 0; i < 3; i++) {
      fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      connect(fillers.back(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  PortThatDoesNotAnswer(const PortThatDoesNotAnswer &) = delete;
  PortThatDoesNotAnswer &operator=(const PortThatDoesNotAnswer &) = delete;
  ~PortThatDoesNotAnswer() {
    for (int fd : fillers) close(fd);
    close(listener);
  }
  std::string port() const { return std::to_string(ntohs(address.sin_port)); }
};

// Reads, writes and closes wait for a pending asynchronous connect, in our transform or, without
// it, in Tcl.
class ConnectThatWaits : public ::testing::TestWithParam<const char *> {};

TEST_P(ConnectThatWaits, EndsWithTheKill) {
  const PortThatDoesNotAnswer silent;
  ASSERT_GE(silent.listener, 0);
  std::string script = GetParam();
  for (std::size_t at; (at = script.find("PORT")) != std::string::npos;) script.replace(at, 4, silent.port());
  const Outcome o = run_and_kill(script, 100);
  EXPECT_EQ(o.row.is_null, 1);
  ASSERT_EQ(o.reports.size(), 1U);
  EXPECT_EQ(o.reports[0].number, 1317U);
  EXPECT_LT(o.seconds_after_kill, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Killed, ConnectThatWaits,
                         ::testing::Values("socket 127.0.0.1 PORT",
                                           "set s [socket -async 127.0.0.1 PORT]; gets $s",
                                           "set s [socket -async 127.0.0.1 PORT]; puts $s x; close $s",
                                           "set s [socket -async 127.0.0.1 PORT]; chan pop $s; gets $s",
                                           "set s [socket -async 127.0.0.1 PORT]; chan pop $s; puts $s x; flush $s"));

// The statement's end closes a socket left with output for a connect still pending, which Tcl
// flushes first: a kill ends that wait too.
TEST(Leftovers, AFlushToASocketStillConnectingEndsWithTheKill) {
  const PortThatDoesNotAnswer silent;
  ASSERT_GE(silent.listener, 0);
  steady_clock::time_point killed_at;
  std::thread killer([&] {
    std::this_thread::sleep_for(milliseconds(300));
    killed_at = steady_clock::now();
    fake_host::set_kill(100, 1317);
  });
  fake_host::on_server_thread([&] {
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({"set s [socket -async 127.0.0.1 " + silent.port() + "]; puts $s x; expr 1"}).value, "1");
  });
  killer.join();
  EXPECT_LT(duration<double>(steady_clock::now() - killed_at).count(), 1.0);
  fake_host::set_kill(0);
}

// Tcl finishes the close of a non-blocking channel with output pending in its event loop, which
// does not run for a statement that has ended.
TEST(Leftovers, AChannelStillFlushingClosesWithItsInterpreter) {
  sockaddr_in address = {};
  const int listener = loopback_listener(1, &address);
  ASSERT_GE(listener, 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  fake_host::on_server_thread([&] {
    {
      fake_host::CallSite site(1);
      EXPECT_EQ(site.row({"set s [socket 127.0.0.1 " + port + "]; fconfigure $s -blocking 0; "
                          "puts -nonewline $s [string repeat x 50000000]; close $s; expr 1"})
                    .value,
                "1");
    }
    // The statement is over; its thread lives on.
    const int peer = accept(listener, nullptr, nullptr);
    bool ended = false;
    std::vector<char> buffer(1 << 16);
    for (pollfd p = {peer, POLLIN, 0}; poll(&p, 1, 2000) > 0;) {
      const ssize_t n = read(peer, buffer.data(), buffer.size());
      ended = n == 0;
      if (n <= 0) break;
    }
    EXPECT_TRUE(ended) << "the script's socket is still open after its statement";
    close(peer);
  });
  close(listener);
}

// A stop belongs to its statement. One found where no row runs (a pipeline's close at the
// statement's end, a row of a site whose earlier row was abandoned) leaves the thread's next
// statement unstopped: its long loops give Tcl's own values.
void next_statement_computes() {
  fake_host::next_statement();
  fake_host::CallSite site(1);
  EXPECT_EQ(site.row({"string length [expr {3**40000}]"}).value, "19085");
  EXPECT_EQ(site.row({"expr {(3**200000) % 1000007}"}).value, "128697");
  EXPECT_EQ(site.row({"string first b [string repeat a 50000000]"}).value, "-1");
}

TEST(StatementEnd, KilledWhileClosingAPipelineStopsNoLaterStatement) {
  fake_host::on_server_thread([] {
    {
      fake_host::CallSite site(1);
      EXPECT_EQ(site.row({"set f [open {|sleep 3}]; set x done"}).value, "done");
      steady_clock::time_point killed_at;
      std::thread killer([&] {
        std::this_thread::sleep_for(milliseconds(300));
        killed_at = steady_clock::now();
        fake_host::set_kill(100);
      });
      site.deinit();  // waits for sleep until the kill
      killer.join();
      EXPECT_LT(duration<double>(steady_clock::now() - killed_at).count(), 1.0);
      EXPECT_EQ(children(), std::vector<std::string>{});
      fake_host::set_kill(0);
    }
    next_statement_computes();
  });
}

TEST(StatementEnd, KilledAfterAnAbandonedRowStopsNoLaterStatement) {
  fake_host::on_server_thread([] {
    {
      fake_host::CallSite site(1);
      EXPECT_EQ(site.row({std::string("load ") + TCL_UDF_TESTEXT + " Testext; testext::panic"}).is_null, 1);
      fake_host::set_kill(100);
      fake_host::clear_reports();
      EXPECT_EQ(site.row({"expr 1"}).is_null, 1);
      ASSERT_EQ(fake_host::reports().size(), 1U);
      EXPECT_EQ(fake_host::reports()[0].number, 1317U);
      fake_host::set_kill(0);
    }
    next_statement_computes();
  });
}

// A statement's end deletes an interpreter's after events in one pass (after-cleanup patch): one
// Tcl_CancelIdleCall or Tcl_DeleteTimerHandler each took 16 s for these, in one call no kill reaches.
// Another interpreter's events on the thread stay and run.
TEST(StatementEnd, ManyAfterEventsGoAtOnce) {
  fake_host::on_server_thread([] {
    fake_host::CallSite bystander(1);
    EXPECT_EQ(bystander.row({"after idle {set ::x 1}; after 10 {set ::y 2}; expr 0"}).value, "0");
    {
      fake_host::CallSite site(1);
      // (A timer's making walks the sorted list too, but a command at a time.)
      EXPECT_EQ(site.row({"for {set i 0} {$i < 100000} {incr i} {after idle {}}; "
                          "for {set i 0} {$i < 10000} {incr i} {after 100000 {}}; set i"}).value,
                "10000");
      const auto start = steady_clock::now();
      site.deinit();
      EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 5.0);
    }
    EXPECT_EQ(bystander.row({"update; after 30; update; list $::x $::y"}).value, "1 2");
  });
}

// A ladder of 30 TclOO diamonds (A_i and B_i each with superclasses A_i-1 and B_i-1, set top-down
// so that making it stays cheap) has 2^30 paths from its top; a check of the hierarchy walks each
// class once (oo-reachable patch), where it took 7 s and more in one call, past every kill.
TEST(LongCalls, AClassLadderIsWalkedOncePerClass) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    const auto start = steady_clock::now();
    EXPECT_EQ(site.row({"set n 30; for {set i 0} {$i <= $n} {incr i} {oo::class create A$i; oo::class create B$i}; "
                        "oo::class create Z; for {set i $n} {$i >= 1} {incr i -1} {set j [expr {$i - 1}]; "
                        "oo::define A$i superclass A$j B$j; oo::define B$i superclass A$j B$j}; "
                        "oo::define Z superclass A$n; list [info class superclass Z] [catch {oo::define A0 superclass Z}]"})
                  .value,
              "::A30 1");
    EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 2.0);
  });
}

TEST(Killed, NextCallSiteWorks) {
  run_and_kill("while 1 {}", 100);
  EXPECT_EQ(fake_host::select_tcl({"expr 1+1"}), "2");
}

}  // namespace

