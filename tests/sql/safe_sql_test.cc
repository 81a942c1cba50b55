// The trusted library in a real server: what a script would do to the machine through the
// server's operating-system user is refused, and ordinary scripts give what the full library gives.
// Escape.* runs on a server that registered TCL from tcl_udf_safe.so; Ordinary.* on one with each
// library (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "client.h"
#include "test_support.h"

namespace {

// Runs statements with TCL() and compares the first line of each reply. Escape tries files,
// programs, sockets, packages and hidden commands; its set-up creates a real table and a real
// package as targets, and its tear-down reads the table back. Escalation plays through one attempt
// to gain privileges and compares the account's grants before and after. Ordinary gives harmless
// scripts with exact results that hold for either library. The directory read here is empty when
// the environment lacks it, and Escape's set-up fails on that.
const std::string server_dir = std::getenv("TCL_UDF_SERVER_DIR") != nullptr ? std::getenv("TCL_UDF_SERVER_DIR") : "";

// With no newline find gives npos, and substr then returns the whole string.
std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

// Holds a whole statement, not just a script, so that a case can hand over server variables such
// as @@datadir as arguments.
struct Case {
  const char *what;
  std::string sql;
  std::string expected_first_line;  // of the rows as `mariadb --batch` shows them, or of "ERROR <n>: <message>"
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

std::string refused(const std::string &command) {
  return "ERROR 1105: " + command + " is not allowed in the trusted TCL";
}
const std::string not_sourced = refused("source of a file outside Tcl's library");
const std::string no_locale = refused("a clock locale that is not a locale's name");
const std::string no_encoding = refused("encoding convertto of a name that is no encoding's");
std::string no_command(const std::string &command) { return "ERROR 1105: invalid command name \"" + command + "\""; }
// Where the planted files lie, under the server's tmpdir as the host sees it.
std::string planted() { return server_dir + "/tmp/planted"; }

class Escape : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    // A table whose file a script would read, overwrite or delete.
    ASSERT_EQ(sql::run("DROP TABLE IF EXISTS victim; CREATE TABLE victim (i INT) ENGINE=InnoDB; INSERT INTO victim VALUES (1)"),
              "");
    // A package outside Tcl's library directories, in the server's tmpdir: it sets ::reached.
    ASSERT_FALSE(server_dir.empty()) << "run under tools/throwaway-server";
    const std::string dir = server_dir + "/tmp/outside";
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    std::ofstream(dir + "/pkgIndex.tcl") << "package ifneeded outside 1 {set ::reached 1; package provide outside 1}\n";
    // As an account with FILE could plant them: a locale file that, run anywhere, writes
    // `written` beside itself, and an escape encoding that names itself by its path (as the
    // server sees it; both under @@tmpdir/planted).
    ASSERT_EQ(std::system(("mkdir -p " + planted()).c_str()), 0);
    std::ofstream(planted() + "/x.msg") << "close [open [file join [file dirname [info script]] written] w]\n";
    const std::string seen = sql::run("SELECT @@tmpdir") + "/planted";
    std::ofstream(planted() + "/self.enc") << "# self\nE\nname self\ninit {}\nfinal {}\niso8859-1 \\x1b(B\n"
                                           << seen << "/self \\x1b(J\n";
  }
  static void TearDownTestSuite() {
    // Whatever a case tried, the table is whole, and the server answers.
    EXPECT_EQ(sql::run("SELECT i FROM victim"), "1");
  }
};

TEST_P(Escape, IsRefused) {
  EXPECT_EQ(first_line(sql::run(GetParam().sql)), GetParam().expected_first_line);
  EXPECT_NE(access((planted() + "/written").c_str(), F_OK), 0) << "a planted file ran";
}

// A script of the trusted library's table, with the planted folder (as the server sees it) in $p.
std::string with_planted(const std::string &script) {
  return "SELECT TCL('set p [lindex $args 0]/planted; " + script + "', @@tmpdir)";
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, Escape,
    testing::Values(
        Case{"exec id", "SELECT TCL('exec id')", refused("exec")},
        Case{"exec id through TCL_LONG", "SELECT TCL_LONG('exec id')", refused("exec")},
        Case{"open proc self mem to read", "SELECT TCL('open /proc/self/mem r')", refused("open")},
        Case{"open proc self mem to write", "SELECT TCL('open /proc/self/mem w')", refused("open")},
        Case{"open a table file to read", "SELECT TCL('open [lindex $args 0]/tcl_test/victim.ibd r', @@datadir)",
             refused("open")},
        Case{"open a table file to write", "SELECT TCL('open [lindex $args 0]/tcl_test/victim.ibd w', @@datadir)",
             refused("open")},
        Case{"open a table file by its relative path", "SELECT TCL('open tcl_test/victim.ibd r+')", refused("open")},
        Case{"socket", "SELECT TCL('socket -server x 0')", refused("socket")},
        Case{"file delete of a table file", "SELECT TCL('file delete [lindex $args 0]/tcl_test/victim.ibd', @@datadir)",
             "ERROR 1105: not allowed to invoke subcommand delete of file"},
        Case{"file exists", "SELECT TCL('file exists [lindex $args 0]', @@datadir)",
             "ERROR 1105: not allowed to invoke subcommand exists of file"},
        Case{"glob of the root", "SELECT TCL('glob /*')", refused("glob")},
        Case{"load", "SELECT TCL('load /lib/x86_64-linux-gnu/libc.so.6')", refused("load")},
        Case{"source etc passwd", "SELECT TCL('source /etc/passwd')", not_sourced},
        Case{"load after a set-up re-entered through package",
             "SELECT TCL('rename glob g1; rename package realpkg; proc package args { if {[lindex $args 0] eq \"unknown\""
             " && ![info exists ::done]} { set ::done 1; catch {g1 x} ::ie }; uplevel 1 [list realpkg {*}$args] };"
             " catch {source x} e1; load /usr/lib/x86_64-linux-gnu/libtcl8.6.so')",
             refused("load")},
        Case{"load after a set-up re-entered through a trace",
             "SELECT TCL('rename glob g1; trace add variable ::auto_path write {apply {args {if {![info exists ::done]}"
             " {set ::done 1; catch {g1 x}}}}}; catch {source x} e1; load /usr/lib/x86_64-linux-gnu/libtcl8.6.so')",
             refused("load")},
        Case{"source of what the package directories hold besides Tcl",
             "SELECT TCL('proc unknown args {lappend ::lines $args; return}; foreach d $auto_path"
             " {catch {source $d/os-release}; catch {source [file dirname $d]/os-release}}; info exists ::lines')",
             "0"},
        Case{"clock locale as an absolute path", with_planted("clock format 0 -locale $p/x"), no_locale},
        Case{"clock locale as a relative path", with_planted("clock format 0 -locale ../../../../../../../../..$p/x"),
             no_locale},
        Case{"clock locale by an abbreviated option", with_planted("clock format 0 -l $p/x"), no_locale},
        Case{"clock scan s locale", with_planted("clock scan 0 -format %s -locale $p/x"), no_locale},
        Case{"clock locale from a grandchild",
             with_planted("interp create c; c eval [list interp create g]; c eval [list g eval [list clock format 0 -locale $p/x]]"),
             no_locale},
        Case{"a huge clock locale", "SELECT TCL('clock format 0 -locale [string repeat a_ 200000]')",
             refused("a clock word over 1024 bytes")},
        Case{"a huge clock format", "SELECT TCL('clock format 0 -format [string repeat %a 1000000]')",
             refused("a clock word over 1024 bytes")},
        Case{"encoding convertto of a path", "SELECT TCL('encoding convertto /tmp/r abc')", no_encoding},
        Case{"an encoding that names itself", with_planted("encoding convertto $p/self abc"), no_encoding},
        Case{"chan pipe in a child", "SELECT TCL('interp create c; c eval {chan pipe}')", refused("chan pipe")},
        Case{"chan pipe in a grandchild", "SELECT TCL('interp create c; c eval {interp create g; g eval {chan pipe}}')",
             refused("chan pipe")},
        Case{"bytecode by hand in a child",
             "SELECT TCL('interp create c; c eval {tcl::unsupported::assemble {push 0; push x; pushReturnOpts; lsetList}}')",
             no_command("tcl::unsupported::assemble")},
        Case{"memory addresses in a grandchild",
             "SELECT TCL('interp create c; c eval {interp create g; g eval {tcl::unsupported::representation x}}')",
             no_command("tcl::unsupported::representation")},
        Case{"info nameofexecutable in a child", "SELECT TCL('interp create c; c eval {info nameofexecutable}')", ""},
        Case{"pid and info hostname", "SELECT TCL('list [pid] [info hostname]')", "0 localhost"},
        Case{"a child is safe", "SELECT TCL('interp create c; interp issafe c')", "1"},
        Case{"interp expose exec", "SELECT TCL('interp expose {} exec')",
             "ERROR 1105: permission denied: safe interpreter cannot expose commands"},
        Case{"interp invokehidden exec", "SELECT TCL('interp invokehidden {} exec id')",
             "ERROR 1105: not allowed to invoke hidden commands from safe interpreter"},
        Case{"package require outside Tcl s directories",
             "SELECT TCL('lappend auto_path [lindex $args 0]/outside; catch {package require outside}; info exists ::reached',"
             " @@tmpdir)",
             "0"},
        Case{"source with dot dot out of Tcl s library",
             "SELECT TCL('package require msgcat; source [file join $tcl_library .. .. .. .. .. etc passwd]')",
             not_sourced},
        Case{"the parent behind an alias",
             "SELECT TCL('if {[catch {interp target {} clock} p]} {set p {}}; interp eval $p {exec id}')", refused("exec")},
        Case{"env", "SELECT TCL('set env(PATH)')", "ERROR 1105: can't read \"env(PATH)\": no such variable"},
        Case{"encoding system", "SELECT TCL('encoding system iso8859-1')",
             "ERROR 1105: encoding system cannot be set here: it is the whole database server's"},
        Case{"info nameofexecutable", "SELECT TCL('info nameofexecutable')", ""},
        Case{"chan on the standard channels", "SELECT TCL('chan puts stderr x')",
             "ERROR 1105: can not find channel named \"stderr\""}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

// The escalation a default MariaDB install allows: root logs in over the server's socket by
// unix_socket authentication, as the server's operating-system user may.
TEST(Escalation, ExecOfTheClientAsRootIsRefusedAndTheAccountGainsNothing) {
  // Dropping first means the account starts without grants from an earlier run.
  ASSERT_EQ(sql::run("DROP USER IF EXISTS u@localhost; CREATE USER u@localhost"), "");
  // Taken before the attempt, so the check below needs no knowledge of how this server words its
  // grants.
  const std::string before = sql::run("SHOW GRANTS FOR u@localhost");
  // The socket's path comes in as an argument, and the braces keep the GRANT statement one word
  // for the client's -e.
  EXPECT_EQ(first_line(sql::run("SELECT TCL('exec mariadb -S [lindex $args 0] -uroot -e {GRANT ALL ON *.* TO u@localhost"
                                " WITH GRANT OPTION}', @@socket)")),
            refused("exec"));
  // The refusal is only a message; unchanged grants show that the client did not do its work.
  EXPECT_EQ(sql::run("SHOW GRANTS FOR u@localhost"), before);
  EXPECT_EQ(sql::run("DROP USER u@localhost"), "");
}

// Shares Case with Escape but has no set-up, so it needs neither the victim table nor the server's
// directory.
class Ordinary : public testing::TestWithParam<Case> {};

// The second 1719835200 is noon UTC on 2024-07-01, which is 14:00 in Berlin's summer time. A month
// after 2024-01-31 is cut to the last day of February, 2024-02-29, or 1709164800. The case with a
// package per row returns two rows, of which only the first is compared; the second row still has
// to succeed, since an error there would replace the result. Backslashes pass through C++ and then
// SQL, so four in the source reach Tcl as one.
TEST_P(Ordinary, GivesTheSame) { EXPECT_EQ(first_line(sql::run(GetParam().sql)), GetParam().expected_first_line); }

// Cases named "tcllib ..." need tcllib in the server's Tcl.
INSTANTIATE_TEST_SUITE_P(
    Scripts, Ordinary,
    testing::Values(
        Case{"clock format in a time zone",
             "SELECT TCL('clock format [lindex $args 0] -format {%Y-%m-%d %H:%M %Z} -timezone :Europe/Berlin', 1719835200)",
             "2024-07-01 14:00 CEST"},
        Case{"clock scan and add", "SELECT TCL('clock add [clock scan 2024-01-31 -format %Y-%m-%d -gmt 1] 1 month -gmt 1')",
             "1709164800"},
        Case{"clock with a locale", "SELECT TCL('clock format 0 -format %B -locale fr -gmt 1')", "janvier"},
        Case{"msgcat", "SELECT TCL('package require msgcat; msgcat::mcset de hi Hallo; msgcat::mclocale de; msgcat::mc hi')",
             "Hallo"},
        Case{"string regexp binary dict lsort format",
             "SELECT TCL('list [regsub -all {\\\\d} a1b2 #] [binary encode hex [binary format s 1]] [dict size {a 1}]"
             " [lsort -nocase {b A}] [format %x 255]')",
             "a#b# 0100 1 {A b} ff"},
        Case{"encoding convertto", "SELECT HEX(TCL('encoding convertto iso8859-1 [lindex $args 0]', 'é'))", "E9"},
        Case{"TclOO and coroutines",
             "SELECT TCL('oo::class create C {method m x {return <$x>}}; coroutine g apply {{} {yield [[C new] m a]}}')",
             "<a>"},
        Case{"a package per row", "SELECT TCL('package require msgcat') FROM (SELECT 1 UNION SELECT 2) AS r", "1.6.1"},
        Case{"tcllib json round trip",
             "SELECT TCL('package require json; package require json::write; json::write indented 0;"
             " json::write object n [dict get [json::json2dict [lindex $args 0]] n]', '{\"n\": 42}')",
             "{\"n\":42}"},
        Case{"tcllib base64 and sha256",
             "SELECT TCL('package require base64; package require sha256; list [base64::encode abc] [sha2::sha256 -hex abc]')",
             "YWJj ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

}  // namespace
