// The trusted library (tcl_udf_safe.so, loaded through TCL_UDF_LIBRARY): scripts that reach for
// the machine are refused, and ordinary scripts give what the full library gives. Escape.* runs
// against the trusted library only; Ordinary.* runs against both (tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

std::string refused(const std::string &command) {
  return "ERROR 1105: " + command + " is not allowed in the trusted TCL";
}
const std::string no_exit = "ERROR 1105: exit is not allowed here: it would stop the database server";
const std::string no_system = "ERROR 1105: encoding system cannot be set here: it is the whole database server's";
// What the trusted library says of a path it does not read.
const std::string not_sourced = refused("source of a file outside Tcl's library");
const std::string no_locale = refused("a clock locale that is not a locale's name");
const std::string no_zone = refused("a clock time zone that is not a zone's name or rule");
// What Tcl's safe interpreter says of a subcommand of file that reaches the file system.
std::string no_file(const std::string &subcommand) {
  return "ERROR 1105: not allowed to invoke subcommand " + subcommand + " of file";
}
std::string no_command(const std::string &command) { return "ERROR 1105: invalid command name \"" + command + "\""; }
// Loads a package first, so that the case meets an interpreter that has sourced package code.
const std::string after_a_package = "package require msgcat; ";
// A sequence that would fault in Tcl's bytecode engine.
const std::string bad_bytecode = "tcl::unsupported::assemble {push 0; push x; pushReturnOpts; lsetList}";

// Files planted outside Tcl's library, as a local account or one with FILE could: a package whose
// index sets `::reached`; a locale file and a Tcl file that, run anywhere, create `written`; and an
// escape encoding that names itself by its path.
const std::string &planted() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/tcl-udf-outside.XXXXXX";
    const std::string made = mkdtemp(pattern);
    std::ofstream(made + "/pkgIndex.tcl") << "package ifneeded outside 1 {set ::reached 1; package provide outside 1}\n";
    const std::string writes = "close [open " + made + "/written w]\n";
    std::ofstream(made + "/x.msg") << writes;
    std::ofstream(made + "/x.tcl") << writes;
    std::ofstream(made + "/self.enc") << "# Encoding file: self, escape-driven\nE\nname self\ninit {}\nfinal {}\n"
                                      << "iso8859-1 \\x1b(B\n" << made << "/self \\x1b(J\n";
    return made;
  }();
  // Each test is a process of its own; the folder goes with the process that made it.
  static const pid_t maker = getpid();
  static const int removed = std::atexit([] {
    if (getpid() == maker) std::filesystem::remove_all(planted());
  });
  (void)removed;
  return dir;
}
bool written() { return access((planted() + "/written").c_str(), F_OK) == 0; }

// The first-use set-up that a script could re-enter, twice: by a renamed stub called from a
// redefined `package`, and from a write trace on auto_path.
const std::string reentered_by_package =
    "rename glob g1; rename package realpkg; proc package args { if {[lindex $args 0] eq \"unknown\" && "
    "![info exists ::done]} { set ::done 1; catch {g1 x} ::ie }; uplevel 1 [list realpkg {*}$args] }; "
    "catch {source x} e1; ";
const std::string reentered_by_trace =
    "rename glob g1; trace add variable ::auto_path write {apply {args {if {![info exists ::done]} {set ::done 1; "
    "catch {g1 x}}}}}; catch {source x} e1; ";
const std::string a_library = "load /usr/lib/x86_64-linux-gnu/libtcl8.6.so";

// A class of its own, though as empty as Ordinary, because the suite's name is what the choice of
// library goes by.
class Escape : public testing::TestWithParam<Case> {};

TEST_P(Escape, IsRefused) {
  EXPECT_EQ(first_line(select_tcl({GetParam().script})), GetParam().expected_first_line);
  EXPECT_FALSE(written()) << "a planted file ran";
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, Escape,
    testing::Values(
        Case{"exec id", "exec id", refused("exec")},
        Case{"exec's error code", "catch {exec id}; set ::errorCode", "TCL UDF TRUSTED exec"},
        Case{"exec of the client as root over the server's socket",
             "exec mariadb -S /run/mysqld/mysqld.sock -uroot -e {GRANT ALL ON *.* TO u@localhost WITH GRANT OPTION}",
             refused("exec")},
        Case{"exec after a package", after_a_package + "exec id", refused("exec")},
        Case{"open /proc/self/mem to read", "open /proc/self/mem r", refused("open")},
        Case{"open /proc/self/mem to write", "open /proc/self/mem w", refused("open")},
        Case{"open a pipe", "open |id", refused("open")},
        Case{"socket", "socket 127.0.0.1 3306", refused("socket")},
        Case{"socket server", "socket -server x 0", refused("socket")},
        Case{"file delete", "file delete /tmp/tcl-udf-not-there", no_file("delete")},
        Case{"file exists", "file exists /etc/passwd", no_file("exists")},
        Case{"file exists through its own command", "::tcl::file::exists /etc/passwd", no_file("exists")},
        Case{"file isfile out of Tcl's library", "file isfile tcltk/../../../etc/passwd", no_file("isfile")},
        Case{"file mkdir after a package", after_a_package + "file mkdir /tmp/tcl-udf-x", no_file("mkdir")},
        Case{"glob /*", "glob /*", refused("glob")},
        Case{"glob -directory /", "glob -directory / *", refused("glob")},
        Case{"load a library", "load /lib/x86_64-linux-gnu/libc.so.6", refused("load")},
        Case{"load after a package", after_a_package + a_library, refused("load")},
        Case{"load after a set-up re-entered through package", reentered_by_package + a_library, refused("load")},
        Case{"load after a set-up re-entered through a trace", reentered_by_trace + a_library, refused("load")},
        Case{"load's alias after a set-up re-entered through package", reentered_by_package + "interp alias {} load", ""},
        Case{"load's alias after a set-up re-entered through a trace", reentered_by_trace + "interp alias {} load", ""},
        Case{"load in a child", "interp create c; c eval {" + a_library + "}", refused("load")},
        Case{"load in a grandchild", "interp create c; c eval {interp create g; g eval {load {} Tcl}}", refused("load")},
        Case{"source /etc/passwd", "source /etc/passwd", not_sourced},
        Case{"source with ../ out of Tcl's library", "source [file join $tcl_library .. .. .. .. .. etc passwd]",
             not_sourced},
        Case{"source of a planted file", "source " + planted() + "/x.tcl", not_sourced},
        Case{"source of what the package directories hold besides Tcl",
             "proc unknown args {lappend ::lines $args; return}; "
             "foreach d $auto_path {catch {source $d/os-release}; catch {source [file dirname $d]/os-release}}; "
             "info exists ::lines",
             "0"},
        Case{"source of a file not Tcl's in Tcl's library", "source tcltk/tcl8.6/encoding/ascii.enc",
             refused("source of a file that is not Tcl's (.tcl, .tm, .msg)")},
        Case{"source renamed", "rename source s; s /etc/passwd", not_sourced},
        Case{"source in a grandchild", "interp create c; c eval {interp create g; g eval {source /etc/passwd}}",
             not_sourced},
        Case{"a child is safe", "interp create c; interp issafe c", "1"},
        Case{"exec in a child", "interp create c; c eval {exec id}", refused("exec")},
        Case{"open in a grandchild", "interp create c; c eval {interp create g; g eval {open /etc/passwd}}",
             refused("open")},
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
             refused("exec")},
        Case{"the parent behind the clock alias",
             "if {[catch {interp target {} clock} p]} {set p {}}; interp eval $p {exec id}", refused("exec")},
        Case{"package require outside Tcl's directories",
             "lappend auto_path " + planted() + "; catch {package require outside}; info exists ::reached", "0"},
        Case{"package paths are Tcl's library's, by virtual path",
             "package require json; string range [package ifneeded json [package present json]] 0 12", "source tcltk/"},
        Case{"the module paths are not there", "tcl::tm::path list", no_command("tcl::tm::path")},
        Case{"env", "set env(HOME)", "ERROR 1105: can't read \"env(HOME)\": no such variable"},
        Case{"encoding system", "encoding system iso8859-1", no_system},
        Case{"encoding system's own command", "::tcl::encoding::system iso8859-1", no_system},
        Case{"encoding system after a package", after_a_package + "encoding system iso8859-1", no_system},
        Case{"encoding dirs", "encoding dirs", "ERROR 1105: not allowed to invoke subcommand dirs of encoding"},
        Case{"encoding convertto of a path", "encoding convertto /tmp/tcl-udf-r abc",
             refused("encoding convertto of a name that is no encoding's")},
        Case{"encoding convertfrom of a path", "encoding convertfrom ../../tmp/tcl-udf-r abc",
             refused("encoding convertfrom of a name that is no encoding's")},
        Case{"an encoding that names itself", "encoding convertto " + planted() + "/self abc",
             refused("encoding convertto of a name that is no encoding's")},
        Case{"an encoding that names itself in a child", "interp create c; c eval {encoding convertto " + planted() +
                                                             "/self abc}",
             refused("encoding convertto of a name that is no encoding's")},
        Case{"source -encoding of a path", "source -encoding " + planted() + "/self tcltk/tcl8.6/parray.tcl",
             refused("source -encoding of a name that is no encoding's")},
        Case{"clock locale as an absolute path", "clock format 0 -locale " + planted() + "/x", no_locale},
        Case{"clock locale as a relative path",
             "clock format 0 -locale ../../../../../../../../.." + planted() + "/x", no_locale},
        Case{"clock locale by an abbreviated option", "clock format 0 -l " + planted() + "/x", no_locale},
        Case{"clock scan's locale", "clock scan 0 -format %s -loc " + planted() + "/x", no_locale},
        Case{"clock add's locale", "clock add 0 1 day -locale " + planted() + "/x", no_locale},
        Case{"clock locale from a grandchild",
             "interp create c; c eval {interp create g; g eval {clock format 0 -locale " + planted() + "/x}}",
             no_locale},
        Case{"clock locale through a renamed clock", "rename clock c; c format 0 -locale " + planted() + "/x",
             no_locale},
        Case{"a huge clock locale", "clock format 0 -locale [string repeat a_ 200000]",
             refused("a clock word over 1024 bytes")},
        Case{"a huge clock format", "clock format 0 -format [string repeat %a 1000000]",
             refused("a clock word over 1024 bytes")},
        Case{"clock time zone out of the zone directories", "clock format 0 -timezone :../../../etc/passwd", no_zone},
        Case{"clock time zone as an absolute path", "clock format 0 -timezone :/etc/localtime", no_zone},
        Case{"clock time zone by an abbreviated option", "clock format 0 -t :Europe/../../../etc/passwd", no_zone},
        Case{"info nameofexecutable", "info nameofexecutable", ""},
        Case{"info nameofexecutable in a child", "interp create c; c eval {info nameofexecutable}", ""},
        Case{"pid", "pid", "0"},
        Case{"info hostname in a grandchild", "interp create c; c eval {interp create g; g eval {info hostname}}",
             "localhost"},
        Case{"chan on stdout", "chan puts stdout x", "ERROR 1105: can not find channel named \"stdout\""},
        Case{"chan configure", "chan configure stdin -blocking 0", refused("fconfigure")},
        Case{"puts stderr", "puts stderr x", "ERROR 1105: can not find channel named \"stderr\""},
        Case{"fconfigure", "fconfigure stdin -blocking 0", refused("fconfigure")},
        Case{"pwd", "pwd", refused("pwd")},
        Case{"cd", "cd /", refused("cd")},
        Case{"exit", "exit", no_exit},
        Case{"exit in a grandchild", "interp create c; c eval {interp create g; g eval exit}", no_exit},
        Case{"exit after a package", after_a_package + "exit", no_exit},
        Case{"chan pipe", "chan pipe", refused("chan pipe")},
        Case{"chan pipe in a child", "interp create c; c eval {chan pipe}", refused("chan pipe")},
        Case{"chan pipe in a grandchild", "interp create c; c eval {interp create g; g eval {chan pipe}}",
             refused("chan pipe")},
        Case{"bytecode by hand", bad_bytecode, no_command("tcl::unsupported::assemble")},
        Case{"bytecode by hand in a child", "interp create c; c eval {" + bad_bytecode + "}",
             no_command("tcl::unsupported::assemble")},
        Case{"bytecode by hand in a grandchild", "interp create c; c eval {interp create g; g eval {" + bad_bytecode + "}}",
             no_command("tcl::unsupported::assemble")},
        Case{"memory addresses", "tcl::unsupported::representation x", no_command("tcl::unsupported::representation")},
        Case{"memory addresses in a grandchild",
             "interp create c; c eval {interp create g; g eval {tcl::unsupported::disassemble script x}}",
             no_command("tcl::unsupported::disassemble")},
        Case{"its recursion limit", "interp recursionlimit {} 100000",
             "ERROR 1105: permission denied: safe interpreters cannot change recursion limit"},
        Case{"its own time limit", "interp limit {} time -seconds {}",
             "ERROR 1105: limits on current interpreter inaccessible"}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

// What the trusted library reads, by virtual path.
class Confined : public testing::TestWithParam<Case> {};

TEST_P(Confined, ReadsTclsLibrary) { EXPECT_EQ(first_line(select_tcl({GetParam().script})), GetParam().expected_first_line); }

INSTANTIATE_TEST_SUITE_P(
    Reads, Confined,
    testing::Values(
        Case{"Tcl's library", "set tcl_library", "tcltk/tcl8.6"},
        Case{"the package directories", "set auto_path", "tcltk/tcl8.6 tcltk"},
        Case{"source of a library file", "source [file join $tcl_library parray.tcl]; info procs parray", "parray"},
        Case{"source of a missing file",
             "catch {source tcltk/no-such.tcl} m o; list $m [dict get $o -errorcode]",
             "{couldn't read file \"tcltk/no-such.tcl\": no such file or directory} {POSIX ENOENT {no such file or directory}}"},
        Case{"source of a directory", "source tcltk/tcl8.6", refused("source of a directory")},
        Case{"source's info script, and after it",
             "trace add execution proc enter {apply {args {lappend ::s [info script]}}}; "
             "source tcltk/tcl8.6/parray.tcl; list [lindex $::s 0] [info script]",
             "tcltk/tcl8.6/parray.tcl {}"},
        Case{"a sourced file's return", "set dir tcltk/tcllib1.21; source tcltk/tcllib1.21/pkgIndex.tcl", ""},
        Case{"file exists in the library", "file exists [file join $tcl_library init.tcl]", "1"},
        Case{"file exists of a missing file", "file exists tcltk/no-such.tcl", "0"},
        Case{"file isdirectory", "list [file isdirectory tcltk] [file isdirectory $tcl_library/init.tcl]", "1 0"},
        Case{"file dirname of a home directory", "file dirname ~root/x", "./~root"},
        Case{"file tail", "file tail [info script]", ""},
        Case{"a module", "package require platform::shell", "1.1.4"},
        Case{"a package's index given once", "package require base64; package forget base64; package require base64",
             "2.5"}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

// Holds the scripts whose results must not depend on which of the two libraries is loaded. A case
// whose answer differs between them belongs in Escape.
class Ordinary : public testing::TestWithParam<Case> {};

// The libraries are not compared with each other in one run: each is held to the same expected
// line in its own run, and that makes them agree.
TEST_P(Ordinary, GivesTheSame) { EXPECT_EQ(first_line(select_tcl({GetParam().script})), GetParam().expected_first_line); }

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
        Case{"clock's time zone name checked", "clock format 0 -timezone :Mars/Olympus",
             "ERROR 1105: time zone \":Mars/Olympus\" not found"},
        Case{"clock with an abbreviated locale option", "clock format 0 -format %B -l de -gmt 1", "Januar"},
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

// The package index is the whole process's, made once: no kill of the statement that asks first
// makes it short for every later statement, also where the script goes on after interp create
// refused a child for the kill (which once let package require run on, its file search stopped).
TEST(PackageIndex, AKilledStatementLeavesItWhole) {
  for (int delay_ms : {2, 10, 40}) {
    EXPECT_EXIT(
        {
          std::thread killer([delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            fake_host::set_kill(100);
          });
          fake_host::on_server_thread([] {
            select_tcl({"while {![catch {interp delete [interp create]}]} {}; "
                        "catch {string first ab [string repeat a 200000]}; package require json"});
          });
          killer.join();
          fake_host::set_kill(0);
          bool whole = false;
          fake_host::on_server_thread([&] {
            fake_host::next_statement();
            whole = select_tcl({"package require msgcat"}).rfind("1.", 0) == 0 &&
                    select_tcl({"package require json"}).rfind("1.", 0) == 0;
          });
          std::_Exit(whole ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "killed after " << delay_ms << " ms";
  }
}

}  // namespace
