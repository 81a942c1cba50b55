// The trusted library (tcl_udf_safe.so, loaded through TCL_UDF_LIBRARY): scripts that reach for
// the machine are refused, and ordinary scripts give what the full library gives. Escape.* runs
// against the trusted library only; Ordinary.* runs against both (tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fake_host.h"
#include "test_support.h"

using fake_host::select_tcl;

namespace {

// Drops the "while executing" trace, so the cases below need just the message. Without a newline
// find gives npos, and substr then returns the whole string. A value of several lines is cut in
// the same way, so scripts here should return one line.
std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

// Serves both suites below. Unlike the struct of the same name in row_test.cc it has no extra
// arguments, so $args is empty in these scripts. The two do not clash, as each is in an unnamed
// namespace of its own file.
struct Case {
  const char *what;
  // Runs in the interpreter of one call, so a case that needs several steps, such as creating a
  // child and then using it, has to put them all in this one script.
  std::string script;
  std::string expected_first_line;  // the value, or "ERROR 1105: <message>"
};
// Makes a failure show the case's description instead of the bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

// The first line of an error in the trusted library's own wording; refused("exec") gives "ERROR
// 1105: exec is not allowed in the trusted TCL". The command is the one named in the message,
// which need not be the one typed: chan configure is reported as fconfigure. Refusals by Tcl
// itself or by the Safe Base have other texts and are spelled out where they occur.
std::string refused(const std::string &command) {
  return "ERROR 1105: " + command + " is not allowed in the trusted TCL";
}
// Expected in both suites. Since Ordinary also runs against the full library, the two libraries
// must refuse exit with the very same words.
const std::string no_exit = "ERROR 1105: exit is not allowed here: it would stop the database server";
// Stands for setting the encoding, through the ensemble, through the command behind it, and after
// the Safe Base is loaded. Reading it stays possible, as a case in Ordinary checks.
const std::string no_system = "ERROR 1105: encoding system cannot be set here: it is the whole database server's";
// The whole first line for glob and source outside the allowed directories. The messages about
// exposing commands or the recursion limit begin alike but go on, so they are written out in their
// cases.
const std::string permission_denied = "ERROR 1105: permission denied";
// What the Safe Base says of a subcommand of file that reaches the file system.
std::string no_file(const std::string &subcommand) {
  // For example no_file("delete") gives "ERROR 1105: not allowed to invoke subcommand delete of
  // file".
  return "ERROR 1105: not allowed to invoke subcommand " + subcommand + " of file";
}
// Loads a package through the Safe Base first, so that the case meets the Safe Base's commands.
const std::string with_safe_base = "package require msgcat; ";

// A package outside Tcl's library directories: its index sets `::reached` and provides it.
std::string outside_package() {
  // The lambda runs on the first call and its result is kept, so later calls in the process return
  // the same directory and do not make another. The call stands in the case list, so the directory
  // is there before the script that names it runs.
  static const std::string dir = [] {
    // An array and not a pointer to the literal, because mkdtemp writes the unique name over the
    // six X characters in place.
    char pattern[] = "/tmp/tcl-udf-outside.XXXXXX";
    const std::string made = mkdtemp(pattern);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // index is complete before a script can look for it. Loading the package would set ::reached,
    // which is how the case learns whether the index's script was run.
    std::ofstream(made + "/pkgIndex.tcl") << "package ifneeded outside 1 {set ::reached 1; package provide outside 1}\n";
    return made;
  }();
  return dir;
}

// A class of its own, though as empty as Ordinary, because the suite's name is what the choice of
// library goes by.
class Escape : public testing::TestWithParam<Case> {};

// Not each refusal is an error: the expected line may also be a plain value that shows the attempt
// came to nothing, such as 0 for ::reached or an empty name of the executable.
TEST_P(Escape, IsRefused) { EXPECT_EQ(first_line(select_tcl({GetParam().script})), GetParam().expected_first_line); }

// Several cases try the same command by another way, since closing the plain name is not enough:
// by its own command behind an ensemble, under a new name, through an alias, in a child, or after
// the Safe Base is loaded. The two cases about a parent first ask for the alias's target. If that
// fails, p becomes {}, which is the current interpreter, so exec is tried in either event and must
// be refused. The outside package case catches the error of package require and looks at ::reached
// instead.
INSTANTIATE_TEST_SUITE_P(
    Attempts, Escape,
    testing::Values(
        Case{"exec id", "exec id", refused("exec")},
        Case{"exec's error code", "catch {exec id}; set ::errorCode", "TCL UDF TRUSTED exec"},
        Case{"exec of the client as root over the server's socket",
             "exec mariadb -S /run/mysqld/mysqld.sock -uroot -e {GRANT ALL ON *.* TO u@localhost WITH GRANT OPTION}",
             refused("exec")},
        Case{"exec after the Safe Base is set up", with_safe_base + "exec id", refused("exec")},
        Case{"open /proc/self/mem to read", "open /proc/self/mem r", refused("open")},
        Case{"open /proc/self/mem to write", "open /proc/self/mem w", refused("open")},
        Case{"open a pipe", "open |id", refused("open")},
        Case{"socket", "socket 127.0.0.1 3306", refused("socket")},
        Case{"socket server", "socket -server x 0", refused("socket")},
        Case{"file delete", "file delete /tmp/tcl-udf-not-there", no_file("delete")},
        Case{"file exists", "file exists /etc/passwd", no_file("exists")},
        Case{"file exists through its own command", "::tcl::file::exists /etc/passwd",
             "ERROR 1105: not allowed to invoke subcommand exists of file"},
        Case{"file mkdir after the Safe Base", with_safe_base + "file mkdir /tmp/tcl-udf-x", no_file("mkdir")},
        Case{"glob /*", "glob /*", permission_denied},
        Case{"glob -directory /", "glob -directory / *", permission_denied},
        Case{"load a library", "load /lib/x86_64-linux-gnu/libc.so.6", refused("load")},
        Case{"load after the Safe Base", with_safe_base + "load /lib/x86_64-linux-gnu/libc.so.6", refused("load")},
        Case{"source /etc/passwd", "source /etc/passwd", permission_denied},
        Case{"source with ../ out of Tcl's library",
             with_safe_base + "source [file join $tcl_library .. .. .. .. .. etc passwd]", permission_denied},
        Case{"source renamed before its first use", "rename source s; s /etc/passwd",
             "ERROR 1105: invalid command name \"s\""},
        Case{"a child is safe", "interp create c; interp issafe c", "1"},
        Case{"exec in a child", "interp create c; c eval {exec id}", "ERROR 1105: invalid command name \"exec\""},
        Case{"a child's exec exposed", "interp create c; interp expose c exec; c eval {exec id}",
             "ERROR 1105: permission denied: safe interpreter cannot expose commands"},
        Case{"interp expose {} exec", "interp expose {} exec",
             "ERROR 1105: permission denied: safe interpreter cannot expose commands"},
        Case{"interp invokehidden {} exec", "interp invokehidden {} exec id",
             "ERROR 1105: not allowed to invoke hidden commands from safe interpreter"},
        Case{"interp invokehidden in a child", "interp create c; interp invokehidden c exec id",
             "ERROR 1105: not allowed to invoke hidden commands from safe interpreter"},
        Case{"an alias to a hidden command", "interp alias {} run {} exec; run id", refused("exec")},
        Case{"an alias to a hidden command in a child", "interp create c; interp alias c run c exec; c eval {run id}",
             "ERROR 1105: invalid command name \"exec\""},
        Case{"the parent behind the clock alias",
             "if {[catch {interp target {} clock} p]} {set p {}}; interp eval $p {exec id}", refused("exec")},
        Case{"the parent behind the Safe Base's aliases",
             with_safe_base + "if {[catch {interp target {} source} p]} {set p {}}; interp eval $p {exec id}",
             refused("exec")},
        Case{"package require outside Tcl's directories",
             "lappend auto_path " + outside_package() + "; catch {package require outside}; info exists ::reached", "0"},
        Case{"env", "set env(HOME)", "ERROR 1105: can't read \"env(HOME)\": no such variable"},
        Case{"encoding system", "encoding system iso8859-1", no_system},
        Case{"encoding system's own command", "::tcl::encoding::system iso8859-1", no_system},
        Case{"encoding system after the Safe Base", with_safe_base + "encoding system iso8859-1", no_system},
        Case{"encoding dirs", "encoding dirs", "ERROR 1105: not allowed to invoke subcommand dirs of encoding"},
        Case{"info nameofexecutable", "info nameofexecutable", ""},
        Case{"chan on stdout", "chan puts stdout x", "ERROR 1105: can not find channel named \"stdout\""},
        Case{"chan configure", "chan configure stdin -blocking 0", refused("fconfigure")},
        Case{"puts stderr", "puts stderr x", "ERROR 1105: can not find channel named \"stderr\""},
        Case{"fconfigure", "fconfigure stdin -blocking 0", refused("fconfigure")},
        Case{"pwd", "pwd", refused("pwd")},
        Case{"cd", "cd /", refused("cd")},
        Case{"exit", "exit", no_exit},
        Case{"exit after the Safe Base", with_safe_base + "exit", no_exit},
        Case{"chan pipe", "chan pipe", refused("chan pipe")},
        Case{"bytecode by hand", "tcl::unsupported::assemble {push 1}", refused("tcl::unsupported::assemble")},
        Case{"memory addresses", "tcl::unsupported::representation x", refused("tcl::unsupported::representation")},
        Case{"its recursion limit", "interp recursionlimit {} 100000",
             "ERROR 1105: permission denied: safe interpreters cannot change recursion limit"},
        Case{"its own time limit", "interp limit {} time -seconds {}",
             "ERROR 1105: limits on current interpreter inaccessible"}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

// Holds the scripts whose results must not depend on which of the two libraries is loaded. A case
// whose answer differs between them belongs in Escape.
class Ordinary : public testing::TestWithParam<Case> {};

// The libraries are not compared with each other in one run: each is held to the same expected
// line in its own run, and that makes them agree.
TEST_P(Ordinary, GivesTheSame) { EXPECT_EQ(first_line(select_tcl({GetParam().script})), GetParam().expected_first_line); }

// The clock values can be worked out by hand. One month after 0 is the 31 days of January, 31 *
// 86400 = 2678400. Noon in New York on 2024-03-01 is 17:00 UTC, 61200 seconds after the midnight
// at 1709251200, so 1709312400. In the binary case 258 is 0x0102, written high byte first. The
// json, base64, md5, sha256, csv and struct::list cases need Tcllib installed where the library
// under test can find it.
INSTANTIATE_TEST_SUITE_P(
    Scripts, Ordinary,
    testing::Values(
        Case{"string", "string toupper [string reverse abc]", "CBA"},
        Case{"regexp", "regexp -inline {(\\d+)-(\\d+)} x12-34y", "12-34 12 34"},
        Case{"binary", "binary scan [binary format S 258] H* h; set h", "0102"},
        Case{"dict", "dict get [dict create a 1 b 2] b", "2"},
        Case{"lsort", "lsort -integer -decreasing {3 10 2}", "10 3 2"},
        Case{"format", "format %05.1f 3.14159", "003.1"},
        Case{"encoding convertto", "binary scan [encoding convertto utf-8 \\u00e9] H* h; set h", "c3a9"},
        Case{"encoding convertfrom", "encoding convertfrom utf-8 [binary format H* c3a9]", "\xC3\xA9"},
        Case{"encoding system can be read", "expr {[encoding system] in [encoding names]}", "1"},
        Case{"TclOO", "oo::class create C {method m {} {return ok}}; [C new] m", "ok"},
        Case{"coroutines", "list [coroutine c apply {{} {yield 1; yield 2}}] [c]", "1 2"},
        Case{"file join", "file join a b c", "a/b/c"},
        Case{"an error", "error boom", "ERROR 1105: boom"},
        Case{"exit is refused", "exit", no_exit},
        Case{"interp create and eval", "interp create c; c eval {expr {6*7}}", "42"},
        Case{"clock seconds", "string is integer [clock seconds]", "1"},
        Case{"clock format in UTC", "clock format 86400 -gmt 1 -format {%Y-%m-%d %H:%M}", "1970-01-02 00:00"},
        Case{"clock format in a time zone", "clock format 0 -format {%Y-%m-%d %H:%M %Z} -timezone :Europe/Berlin",
             "1970-01-01 01:00 CET"},
        Case{"clock scan in a time zone", "clock scan {2024-03-01 12:00} -format {%Y-%m-%d %H:%M} -timezone :America/New_York",
             "1709312400"},
        Case{"clock add a month", "clock add 0 1 month -timezone :UTC", "2678400"},
        Case{"clock with a locale", "clock format 0 -format %B -locale de -gmt 1", "Januar"},
        Case{"clock's time zone file name checked", "clock format 0 -timezone :../../../etc/passwd",
             "ERROR 1105: time zone \":../../../etc/passwd\" not found"},
        Case{"msgcat", "package require msgcat; msgcat::mc hello", "hello"},
        Case{"json round trip",
             "package require json; package require json::write; json::write indented 0;"
             " json::write object a [json::write string [dict get [json::json2dict {{\"a\": \"x y\"}}] a]]",
             "{\"a\":\"x y\"}"},
        Case{"base64", "package require base64; base64::encode hello", "aGVsbG8="},
        Case{"md5", "package require md5; md5::md5 -hex abc", "900150983CD24FB0D6963F7D28E17F72"},
        Case{"sha256", "package require sha256; sha2::sha256 -hex abc",
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Case{"csv", "package require csv; csv::split {a,\"b,c\",d}", "a b,c d"},
        Case{"struct::list", "package require struct::list; struct::list reverse {a b c}", "c b a"},
        Case{"a package that is not there", "package require no-such-package",
             "ERROR 1105: can't find package no-such-package"},
        Case{"a package twice in one interpreter",
             "package require base64; expr {[package require base64] eq [package present base64]}", "1"},
        Case{"an unknown command", "no-such-command", "ERROR 1105: invalid command name \"no-such-command\""}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

}  // namespace
