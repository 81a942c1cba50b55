// Scripts that would take the server down or change it for everyone: `exit`, `cd` and setting
// process-wide Tcl settings in any interpreter, and nesting deep enough to overflow a server
// thread's stack. Every row here runs on a thread with the server's stack size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_host.h"

using fake_host::select_tcl;

namespace {

// Takes the script to a server thread and brings its value back. The string is written on that
// thread and read here after fake_host's function has returned. Being in the unnamed namespace, it
// lets the tests below pass a script where fake_host's own function takes a job.
std::string on_server_thread(const std::string &script) {
  std::string out;
  fake_host::on_server_thread([&] { out = select_tcl({script}); });
  return out;
}

// A string without a newline is returned whole, because find gives npos. This is the usual case
// for a plain value.
std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

// Holds the "ERROR 1105: " prefix, as the constants further down do, because these scripts let the
// error leave the row. Cases that catch the error spell out the bare message instead.
const std::string refused = "ERROR 1105: exit is not allowed here: it would stop the database server";

struct Case {
  const char *what;
  std::string script;
  // Further lines of the result are ignored, so a case need not spell out what may follow an
  // error's message.
  std::string expected_first_line;
};
// Lets GoogleTest show the description of the failing case.
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class Survives : public testing::TestWithParam<Case> {};

// A script that stopped the process or overflowed the stack would end the test program here, so
// getting a value back is already half of the check. The other half is that the value is the
// expected refusal or result.
TEST_P(Survives, Returns) {
  EXPECT_EQ(first_line(on_server_thread(GetParam().script)), GetParam().expected_first_line);
}

const std::string no_cd = "ERROR 1105: cd is not allowed here: it would change the database server's working directory";
const std::string no_system = "ERROR 1105: encoding system cannot be set here: it is the whole database server's";
const std::string no_dirs = "ERROR 1105: encoding dirs cannot be set here: it is the whole database server's";
const std::string no_calibrate = "ERROR 1105: timerate -calibrate is not allowed here: it would change every session's timerate";
const std::string no_precision =
    "ERROR 1105: tcl_precision cannot be set here: it holds for the server thread";

// The commands are tried in the main interpreter, in children and grandchildren, and in safe
// children, where a hidden command can still be reached with invokehidden or after expose. An
// alias is one more way: `go` is called in the main interpreter but runs cd in c. Reading the same
// settings has to go on working. In "a script named -calibrate is timed" the `--` ends the
// options, so the word after it is the script to time and must not be refused.
INSTANTIATE_TEST_SUITE_P(
    ProcessWide, Survives,
    testing::Values(Case{"cd", "cd /tmp", no_cd}, Case{"cd without a directory", "cd", no_cd},
                    Case{"cd in a child", "interp create c; c eval {cd /}", no_cd},
                    Case{"cd in a grandchild by path", "interp create a; interp create {a b}; interp eval {a b} {cd /}", no_cd},
                    Case{"cd hidden in a safe child", "interp create -safe s; interp invokehidden s cd /", no_cd},
                    Case{"cd exposed in a safe child", "interp create -safe s; interp expose s cd; s eval {cd /}", no_cd},
                    Case{"cd through an alias into a child", "interp create c; interp alias {} go c cd; go /", no_cd},
                    Case{"cd's error code", "catch {cd /}; set ::errorCode", "TCL UDF CD"},
                    Case{"pwd still works", "set d [pwd]; catch {cd /}; expr {[pwd] eq $d && $d ne {}}", "1"},
                    Case{"encoding system", "encoding system iso8859-1", no_system},
                    Case{"encoding system by prefix", "encoding sys iso8859-1", no_system},
                    Case{"encoding system's own command", "::tcl::encoding::system iso8859-1", no_system},
                    Case{"encoding system in a grandchild", "interp create c; c eval {interp create d; d eval {encoding system iso8859-1}}", no_system},
                    Case{"encoding system in a safe child", "interp create -safe s; s eval {::tcl::encoding::system iso8859-1}", no_system},
                    Case{"encoding hidden in a safe child", "interp create -safe s; interp invokehidden s encoding system iso8859-1", no_system},
                    Case{"encoding system can be read", "expr {[encoding system] in [encoding names]}", "1"},
                    Case{"encoding system's error code", "catch {encoding system utf-8}; set ::errorCode", "TCL UDF ENCODING"},
                    Case{"encoding dirs", "encoding dirs /tmp", no_dirs},
                    Case{"encoding dirs in a child", "interp create c; c eval {encoding dirs {}}", no_dirs},
                    Case{"encoding dirs hidden in a safe child", "interp create -safe s; interp invokehidden s tcl:encoding:dirs {}", no_dirs},
                    Case{"encoding dirs can be read", "expr {[llength [encoding dirs]] > 0}", "1"},
                    Case{"timerate -calibrate", "::tcl::unsupported::timerate -calibrate {}", no_calibrate},
                    Case{"timerate -calibrate after -direct", "::tcl::unsupported::timerate -direct -calibrate {} 1", no_calibrate},
                    Case{"timerate -calibrate in a safe child", "interp create -safe s; s eval {::tcl::unsupported::timerate -calibrate {}}", no_calibrate},
                    Case{"timerate -calibrate's error code", "catch {::tcl::unsupported::timerate -calibrate {}}; set ::errorCode", "TCL UDF TIMERATE"},
                    Case{"timerate still measures", "lindex [::tcl::unsupported::timerate -overhead 0 {} 1] 1", "µs/#"},
                    Case{"a script named -calibrate is timed", "proc -calibrate {} {}; lindex [::tcl::unsupported::timerate -- -calibrate 1] 1", "µs/#"},
                    Case{"tcl_precision", "set tcl_precision 3", no_precision},
                    Case{"tcl_precision in a grandchild", "interp create c; c eval {interp create d; d eval {set tcl_precision 3}}", no_precision},
                    Case{"tcl_precision can be read", "set tcl_precision", "0"},
                    Case{"env is the interpreter's own", "set env(TCL_UDF_PROBE) x; set env(TCL_UDF_PROBE)", "x"},
                    Case{"a child's env is its own", "interp create c; c eval {set env(TCL_UDF_PROBE) y}; info exists env(TCL_UDF_PROBE)", "0"},
                    Case{"env can be read", "expr {$env(HOME) ne {}}", "1"}),
    [](const testing::TestParamInfo<Case> &info) { return std::to_string(info.index); });

// A depth of 2 gives "[[list x]]". Each bracket is a command substitution inside the next, so the
// nesting is in the text itself and the parser meets it before any command has run.
std::string nested_brackets(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "list x" + std::string(static_cast<size_t>(depth), ']');
}

// Here the script builds the nesting while it runs: after two rounds s is "eval {eval {list x}}",
// and the last eval starts the chain. Using `list` for each round keeps the inner script one word,
// so the innermost command still returns x.
std::string nested_eval(int depth) {
  return "set s {list x}; for {set i 0} {$i < " + std::to_string(depth) +
         "} {incr i} {set s [list eval $s]}; eval $s";
}

// Tcl's own message for its limit on nested evaluations, which is 1000 by default. The Nesting
// cases need this error to come before the thread's stack runs out.
const std::string too_deep = "ERROR 1105: too many nested evaluations (infinite loop?)";

// Renaming exit, reaching it through an alias or calling it from uplevel must not get round the
// refusal, nor must creating the child with the abbreviation `interp cr`. The refusal is an
// ordinary Tcl error, which a script can catch and tell by its error code. The last case checks
// that guarding exit has not made it visible in a safe child, where it is normally hidden.
INSTANTIATE_TEST_SUITE_P(
    Exit, Survives,
    testing::Values(Case{"plain", "exit", refused}, Case{"with a status", "exit 3", refused},
                    Case{"renamed", "rename exit quit; quit", refused},
                    Case{"through an alias", "interp alias {} q {} exit; q", refused},
                    Case{"from a proc and uplevel", "proc f {} {uplevel #0 exit}; f", refused},
                    Case{"in a child", "interp create c; c eval exit", refused},
                    Case{"in a child made by prefix", "interp cr c; interp eval c exit", refused},
                    Case{"in a grandchild", "interp create c; c eval {interp create d; d eval {exit 1}}", refused},
                    Case{"in a grandchild by path", "interp create a; interp create {a b}; interp eval {a b} exit", refused},
                    Case{"hidden in a safe child", "interp create -safe s; interp invokehidden s exit", refused},
                    Case{"exposed in a safe child", "interp create -safe s; interp expose s exit; s eval exit", refused},
                    Case{"alias into a child", "interp create c; interp alias {} q c exit; q", refused},
                    Case{"the error is catchable", "list [catch exit m] $m $::errorCode",
                         "1 {exit is not allowed here: it would stop the database server} {TCL UDF EXIT}"},
                    Case{"a safe child still lacks exit", "interp create -safe s; s eval {info commands exit}", ""}),
    [](const testing::TestParamInfo<Case> &info) { return std::to_string(info.index); });

// Both sides of the limit are covered. 990 nested evals and 900 levels of recursion stay under
// Tcl's 1000 and must return their value on a stack of the server's size; 1000 brackets and more
// must give the error. The 20,000 brackets show that the depth of the text alone does not exhaust
// the stack.
INSTANTIATE_TEST_SUITE_P(
    Nesting, Survives,
    testing::Values(Case{"brackets 1000", nested_brackets(1000), too_deep},
                    Case{"brackets 5000", nested_brackets(5000), too_deep},
                    Case{"brackets 20000", nested_brackets(20000), too_deep},
                    Case{"eval 400", nested_eval(400), "x"}, Case{"eval 990", nested_eval(990), "x"},
                    Case{"proc recursion 900", "proc f n {if {$n > 0} {f [expr {$n-1}]} else {return done}}; f 900", "done"}),
    [](const testing::TestParamInfo<Case> &info) { return std::to_string(info.index); });

// Tcl deletes a namespace and its children recursively, with 150 to 300 bytes of stack per level:
// 4000 levels overflow a server thread's stack (2000 do already) wherever a namespace or an
// interpreter goes. Each level keeps its full name, built from its parent's; a name whose
// namespaces' full names would take over 64 MB (20,000 levels: 600 MB, built for 49 s unpatched)
// is refused before any is made.
const std::string deep_namespace = "namespace eval [string repeat a:: 4000]x {}";

// A level adds three characters, "::a", so the names of n levels take about 3 * n * (n + 1) / 2
// bytes: 24 MB for 4000 levels, which is under the bound, and 600 MB for 20,000, which is over it.
// In "the full names" the one child of level 3999 is level 4000, whose name has 4000 * 3 = 12000
// characters. The empty results of the two deletions show that the deep recursion returned
// normally.
INSTANTIATE_TEST_SUITE_P(
    Teardown, Survives,
    testing::Values(Case{"namespace delete", deep_namespace + "; namespace delete a", ""},
                    Case{"interp delete", "interp create c; c eval {" + deep_namespace + "}; interp delete c", ""},
                    Case{"the full names",
                         deep_namespace + "; list [namespace eval a::a {namespace current}] "
                         "[string length [namespace children [string repeat ::a 3999]]]",
                         "::a::a 12000"},
                    Case{"a name of 20,000 levels", "namespace eval [string repeat ::a 20000] {}",
                         "ERROR 1105: can't create namespace \"::a::a::a::a::a::a::a::a::a::a::a::a::a:...\": a "
                         "name of 20000 parts is not allowed here: its namespaces' full names would take over 64 MB"}),
    [](const testing::TestParamInfo<Case> &info) { return std::to_string(info.index); });

// A command's name makes its missing namespaces, so the same bound holds for every command that
// names a new command: Tcl made 20,000 levels of them in one call, 600 MB in 5 s.
const std::string deep_name = "[string repeat ::a 20000]::p";
// The count is 20001 and not 20000 because the final p is a part of the name too. The message
// quotes just the beginning of the name.
const std::string deep_name_refused = "ERROR 1105: can't create namespace \"::a::a::a::a::a::a::a::a::a::a::a::a::a:...\": a "
                                      "name of 20001 parts is not allowed here: its namespaces' full names would take over 64 MB";

// The error code case also asks whether ::a exists. The 0 shows that the name is refused before
// its first namespace is made, so a failed command leaves no partial chain behind. The last case
// keeps the bound from being too strict: 2000 levels need about 6 MB of names, and the alias made
// there must be callable by its full name.
INSTANTIATE_TEST_SUITE_P(
    CommandNames, Survives,
    testing::Values(Case{"interp alias", "interp alias {} " + deep_name + " {} list", deep_name_refused},
                    Case{"a child's alias", "interp create c; c alias " + deep_name + " list", deep_name_refused},
                    Case{"interp create", "interp create " + deep_name, deep_name_refused},
                    Case{"rename", "proc q {} {}; rename q " + deep_name, deep_name_refused},
                    Case{"oo::class create", "oo::class create " + deep_name, deep_name_refused},
                    Case{"an instance", "oo::class create C; C create " + deep_name, deep_name_refused},
                    Case{"oo::copy", "oo::class create C; oo::copy C " + deep_name, deep_name_refused},
                    Case{"namespace ensemble create", "namespace ensemble create -command " + deep_name, deep_name_refused},
                    Case{"the error code", "catch {interp alias {} " + deep_name + " {} list}; list $::errorCode [namespace exists ::a]",
                         "{TCL OPERATION NAMESPACE TOODEEP} 0"},
                    Case{"a name of 2,000 levels", "interp alias {} [string repeat ::a 2000]::p {} list; [string repeat ::a 2000]::p x", "x"}),
    [](const testing::TestParamInfo<Case> &info) { return std::to_string(info.index); });

// A separate fixture over the same Case type, because these scripts do not delete what they make:
// the deletion to be tested comes after the row.
class SurvivesDeinit : public testing::TestWithParam<Case> {};

// The row leaves the script's work in the call site's interpreter, which TCL_deinit deletes.
TEST_P(SurvivesDeinit, DeletesTheInterpreter) {
  // The call site is created, used and ended on this one thread, so the deletion has to manage
  // with the stack of a server thread. GetParam is static, which is why the lambda can call it
  // without a capture.
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    const fake_host::Row row = site.row({GetParam().script});
    // A row that ends in an error is null. Checking this first keeps a failed script, which would
    // have left nothing deep to delete, from passing as an empty value.
    EXPECT_EQ(row.is_null, 0);
    EXPECT_EQ(first_line(row.value), GetParam().expected_first_line);
    // Called explicitly so that the interpreter goes while the test is still running. A stack
    // overflow in the deletion ends the process at this point.
    site.deinit();
  });
}

// `namespace eval` with an empty body returns an empty string, hence the empty expected values.
// The second case puts the deep namespaces in a child, which goes when its parent is deleted.
INSTANTIATE_TEST_SUITE_P(Teardown, SurvivesDeinit,
                         testing::Values(Case{"namespaces 4000 deep", deep_namespace, ""},
                                         Case{"in a child", "interp create c; c eval {" + deep_namespace + "}", ""}),
                         [](const testing::TestParamInfo<Case> &info) { return std::to_string(info.index); });

// Objects go with their class or with their interpreter in time linear in their number. Each of
// these deletions is one call that no kill reaches: of 200,000 objects they took 5 to 23 s.
struct Objects {
  const char *what;
  // Runs once before the loop. It may be empty: the script then begins with a semicolon, which Tcl
  // accepts as an empty command.
  const char *setup;
  const char *make;    // one object, made 200,000 times
  const char *remove;  // deletes them all in the row, or "" for TCL_deinit
};
// Used by GoogleTest to name the kind of object in a failure.
void PrintTo(const Objects &o, std::ostream *os) { *os << o.what; }

class ManyObjects : public testing::TestWithParam<Objects> {};

// Measures two deletions, one inside the row and one by deinit. For the kinds with an empty remove
// the first takes almost no time and the second does the work; for "with their class" it is the
// other way round. Both are held to the same limit, so no case needs to say which one matters.
TEST_P(ManyObjects, GoWithinSeconds) {
  fake_host::on_server_thread([] {
    const Objects &o = GetParam();
    fake_host::CallSite site(1);
    // `time` returns a text such as "450000 microseconds per iteration". Its first element divided
    // by 1e6 gives seconds, here 0.45, and that is the value of the row. Making the 200,000
    // objects is outside the measurement.
    const fake_host::Row row = site.row({std::string(o.setup) + "; for {set i 0} {$i < 200000} {incr i} {" + o.make +
                                         "}; expr {[lindex [time {" + o.remove + "}] 0] / 1e6}"});
    // A fatal check, because std::stod below throws on text that is not a number, such as an error
    // message. It leaves the lambda, so nothing after it runs.
    ASSERT_EQ(row.is_null, 0) << row.value;
    EXPECT_LT(std::stod(row.value), 3.0) << "seconds to delete them in the row";
    // The steady clock is not moved by changes of the system time, which could otherwise make the
    // interval too long or even negative.
    const auto start = std::chrono::steady_clock::now();
    site.deinit();
    // The limit of 3 seconds is below the fastest of the slow deletions noted above, 5 seconds,
    // and leaves room for a slow machine.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0)
        << "seconds to delete them with the interpreter";
  });
}

// The kinds reach an object in different ways: as an instance of a user's class, as a direct
// instance of oo::object, and through a mixin, where each object is tied to M as well as to C. `C
// destroy` takes the instances along with their class.
INSTANTIATE_TEST_SUITE_P(Teardown, ManyObjects,
                         testing::Values(Objects{"of a class", "oo::class create C", "C new", ""},
                                         Objects{"of oo::object", "", "oo::object new", ""},
                                         Objects{"with a mixin", "oo::class create M; oo::class create C",
                                                 "oo::objdefine [C new] mixin M", ""},
                                         Objects{"with their class", "oo::class create C", "C new", "C destroy"}),
                         [](const testing::TestParamInfo<Objects> &info) { return std::to_string(info.index); });

// A refused exit must fail its row and no more. The variable n is set to 1 before the exit, so the
// 2 in the next row shows that the same interpreter went on: in a fresh one incr would start from
// nothing and give 1.
TEST(Survives, ExitDoesNotSpoilTheInterpreter) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({"set n 1; exit"}).is_null, 1);
    EXPECT_EQ(site.row({"incr n"}).value, "2");
  });
}

// The process's resident memory in MB.
long resident_mb() {
  // statm counts in pages, with the total size first and the resident size second. With pages of
  // 4096 bytes, 25600 resident pages are 100 MB.
  long pages = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  if (f != nullptr) std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE) / (1 << 20);
}

// glibc keeps freed heap in the process unless asked to give it back; the sanitizers' allocator
// is another.
TEST(Memory, WhatABigStatementFreedGoesBack) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Leaves the test before anything is measured. The two conditions are nested because a compiler
  // without __has_feature could not parse its use, even behind an && in the same line.
  GTEST_SKIP() << "the sanitizers' allocator";
#endif
#endif
  fake_host::on_server_thread([] {
    // Taken on the same thread just before the statement, so that memory held by earlier tests is
    // part of the starting point and does not count against this one.
    const long before = resident_mb();
    // The list holds 4000 strings of 100,000 characters and a few digits, about 400 MB. The length
    // as the result proves that they were all there at once.
    EXPECT_EQ(select_tcl({"for {set i 0} {$i < 4000} {incr i} {lappend l [string repeat x 100000]$i}; llength $l"}),
              "4000");
    // Measured while the thread is still alive, so the memory has to go back at the end of the
    // statement and not with the thread. The 64 MB allow for what the process rightly keeps, and
    // are far below the 400 MB used.
    EXPECT_LT(resident_mb(), before + 64) << "from " << before << " MB";
  });
}

// 2.2 GB of zeros compressed by `stream` (deflate, compress or gzip) into a few MB: after a full
// flush each megabyte compresses to the same bytes, so one is repeated (the checksum at the end
// is wrong, which the commands see only after decompressing everything).
std::string zlib_bomb(const std::string &stream) {
  // The first megabyte is kept apart because its output also carries the header of the stream,
  // which may occur once. The second is the part to repeat: 1 + 2199 megabytes make 2,200,000,000
  // bytes, more than the 2,147,483,647 that a signed 32-bit length can count. The text ends in a
  // semicolon so that a caller can append its command.
  return "set z [zlib stream " + stream + " -level 9]; set mb [string repeat \\0 1000000];"
         " $z put -full $mb; set first [$z get]; $z put -full $mb; set next [$z get];"
         " $z put -finalize {}; set last [$z get]; $z close;"
         " set bomb $first[string repeat $next 2199]$last; ";
}

// The uncaught form. The first Zlib case catches the error instead, and compares the bare message
// with its error code.
const std::string zlib_refused = "ERROR 1105: the data decompresses to more than a Tcl value can hold";

// The three formats are each tried past the limit, with an abbreviated subcommand and an option
// among them, and then in ordinary use. The corrupt input has to give zlib's own "data error", so
// a real fault in the data is not reported as data that is too large.
INSTANTIATE_TEST_SUITE_P(
    Zlib, Survives,
    testing::Values(Case{"inflate past 2 GB", zlib_bomb("deflate") + "list [catch {zlib inflate $bomb} m] $m $errorCode",
                         "1 {the data decompresses to more than a Tcl value can hold} {TCL UDF ZLIB}"},
                    Case{"decompress past 2 GB, by prefix", zlib_bomb("compress") + "zlib decomp $bomb", zlib_refused},
                    Case{"gunzip past 2 GB", zlib_bomb("gzip") + "zlib gunzip $bomb -headerVar h", zlib_refused},
                    Case{"inflate still inflates", "string length [zlib inflate [zlib deflate [string repeat ab 1000]]]",
                         "2000"},
                    Case{"decompress still decompresses", "zlib decompress [zlib compress hi]", "hi"},
                    Case{"gunzip still reports corrupt data", "zlib gunzip abcdef", "ERROR 1105: data error"}),
    [](const testing::TestParamInfo<Case> &info) { return std::to_string(info.index); });

}  // namespace
