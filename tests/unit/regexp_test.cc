// Regular expressions whose compiling alone would run for seconds, inside one C call that no kill
// interrupts, fail at once with a Tcl error, through every command that compiles one; patterns
// just under the limits, Tcl's own and everyday ones still compile and match, and a pattern
// compiled once is not looked at again.
#include <gtest/gtest.h>

#include <string>

#include "fake_host.h"
#include "test_support.h"

using fake_host::select_tcl;

namespace {

// Without a newline find returns npos, and substr then keeps the whole string.
std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

// The bare message, as a script sees it after `catch`. An error that leaves the row uncaught comes
// back from select_tcl with "ERROR 1105: " in front, which AreRefusedAtOnce adds.
const std::string refusal =
    "couldn't compile regular expression pattern: a pattern that would take over a second to compile, or with "
    "more than 1400 subexpression nodes, is not allowed here: a kill cannot interrupt the compiling";

struct Bomb {
  const char *what;
  // Tcl expands the word when the script runs, so the script stays short: the 24 characters of
  // "[string repeat (a) 2000]" make a pattern of 6000 characters with 2000 groups.
  std::string pattern;  // a Tcl word that makes the pattern; unguarded, compiling it takes seconds
};
// Makes GoogleTest print the description of a failing shape in place of the struct's bytes.
void PrintTo(const Bomb &b, std::ostream *os) { *os << b.what; }

class Bombs : public testing::TestWithParam<Bomb> {};

// Runs the pattern twice in separate statements: uncaught, to compare the message, and caught, to
// compare the error code and the elapsed time. The time is taken inside the script, around the
// regexp alone, so setting up the statement and building the pattern do not count.
TEST_P(Bombs, AreRefusedAtOnce) {
  // The pattern goes through a variable so that both scripts below can use it as $p whatever
  // characters it holds, and `--` keeps it from being read as an option.
  const std::string set = "set p " + GetParam().pattern + "; ";
  EXPECT_EQ(first_line(select_tcl({set + "regexp -- $p x"})), "ERROR 1105: " + refusal);
  // In a tenth of a second (the refusal itself takes microseconds), with the library's error code.
  EXPECT_EQ(select_tcl({set +
                        "set t [clock microseconds]; catch {regexp -- $p x} m o; "
                        "list [dict get $o -errorcode] [expr {[clock microseconds] - $t < 100000}]"}),
            "{TCL UDF REGEXP} 1");
}

// The shapes differ in what makes them costly. Some are long, while "optional atoms repeated by a
// bound" is 24 characters whose bounds multiply to 200 * 5 = 1000 copies of an optional atom.
// Others put a comment, a bracket expression or a director before 2000 groups: a check that took
// the bracket in the comment for the start of a bracket expression would miss the groups after it.
// Test names are made from the descriptions, which must therefore stay distinct.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Bombs,
    testing::Values(
        Bomb{"nested capturing groups", "[string repeat ( 2000]a[string repeat ) 2000]"},
        Bomb{"nested capturing alternations", "[string repeat (a| 400]b[string repeat ) 400]"},
        Bomb{"sequential groups", "[string repeat (a) 2000]"},
        Bomb{"back references", "(a)[string repeat {\\1} 2000]"},
        Bomb{"non-greedy quantifiers", "[string repeat {(?:a|b)*?} 300]"},
        Bomb{"one group before many alternatives", "(a)[string repeat |abc 3000]"},
        Bomb{"groups before a long text", "[string repeat (a) 400][string repeat x 10000]"},
        Bomb{"a run of optional atoms", "[string repeat (?:x|y)* 800]"},
        Bomb{"optional atoms in many colours", "\"\\[a\\]\\[b\\]\\[c\\]\\[d\\]\\[e\\]\\[f\\]\\[g\\]\\[h\\][string repeat {[a-h]*} 700]\""},
        Bomb{"optional atoms repeated by a bound", "{(?:(?:(?:x|y)?){200}){5}}"},
        Bomb{"parallel branches into a run", "(?:[string repeat xy?| 5000]z)[string repeat x? 400]"},
        Bomb{"a BRE's groups", "(?b)[string repeat {\\(} 2000]a[string repeat {\\)} 2000]"},
        Bomb{"an ERE's alternations", "(?e)[string repeat (a| 400]b[string repeat ) 400]"},
        Bomb{"after the director ***: of AREs", "***:[string repeat (a) 2000]"},
        Bomb{"after an expanded comment that opens a bracket", "(?x)#\\[\\n[string repeat (a) 2000]"},
        Bomb{"after a comment that opens a bracket", "(?#\\[)[string repeat (a) 2000]"},
        Bomb{"after a bracket that holds a parenthesis", "\\[(\\][string repeat (a) 2000]"},
        Bomb{"lookahead constraints beside groups", "[string repeat (a)(?=a) 2000]"}),
    [](const testing::TestParamInfo<Bomb> &info) { return test_support::case_name(info.param.what); });

struct Case {
  const char *what;
  std::string script;
  // Compared with the whole result, not its first line, so an error with its "ERROR 1105: " prefix
  // cannot pass for a value.
  std::string expected;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class Patterns : public testing::TestWithParam<Case> {};

// Also runs the cases that expect a refusal. Their scripts catch the error and return the message,
// so they compare equal to refusal as ordinary values.
TEST_P(Patterns, CompileAndMatch) { EXPECT_EQ(select_tcl({GetParam().script}), GetParam().expected); }

// regexp -inline returns the whole match followed by one element per group, so 200 groups give
// 201. The back reference case matches its group once and repeats it 99 times, which makes the 100
// copies of ab in the subject. After `***=` the rest is literal text, so 2000 pairs of parentheses
// are no groups at all and the pattern must be accepted. The flat alternation has 10,000 branches
// but no group.
INSTANTIATE_TEST_SUITE_P(
    UnderTheLimits, Patterns,
    testing::Values(
        Case{"200 sequential groups", "llength [regexp -inline [string repeat (a) 200] [string repeat a 200]]", "201"},
        Case{"200 nested groups", "llength [regexp -inline [string repeat ( 200]a[string repeat ) 200] xa]", "201"},
        Case{"200 nested capturing alternations",
             "lindex [regexp -inline [string repeat (a| 200]b[string repeat ) 200] b] end", "b"},
        Case{"500 optional atoms", "regexp -inline ^[string repeat x? 500]$ xxx", "xxx"},
        Case{"100 back references", "regexp \"^(ab)[string repeat {\\1} 99]$\" [string repeat ab 100]", "1"},
        Case{"a literal pattern of groups", "regexp ***=[string repeat (a) 2000] [string repeat (a) 2000]", "1"},
        Case{"a flat alternation of many words",
             "for {set i 0} {$i < 10000} {incr i} {lappend w w$i}; regexp -inline [join $w |] {w9999 w5}", "w9999"}));

INSTANTIATE_TEST_SUITE_P(
    Everyday, Patterns,
    testing::Values(
        Case{"IPv4 address", "regexp -inline {^((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)\\.){3}(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)$} 192.168.0.254",
             "192.168.0.254 0. 0 254"},
        Case{"URL",
             "lrange [regexp -inline {^(https?|ftp)://([^/\\s:@]+(:[^/\\s@]*)?@)?([^/\\s:]+)(:(\\d+))?(/[^\\s?#]*)?(\\?([^\\s#]*))?(#(\\S*))?$} "
             "https://example.org:8080/a/b?q=1#top] 1 end",
             "https {} {} example.org :8080 8080 /a/b ?q=1 q=1 #top top"},
        Case{"a log line",
             "lrange [regexp -inline {^(\\S+) (\\S+) (\\S+) \\[([^\\]]+)\\] \"(\\w+) ([^ ]*) HTTP/([\\d.]+)\" (\\d{3}) (\\d+|-)$} "
             "{10.0.0.1 - - [24/Dec/2026:03:00:00 +0000] \"GET /x HTTP/1.1\" 200 512}] 1 end",
             "10.0.0.1 - - {24/Dec/2026:03:00:00 +0000} GET /x 1.1 200 512"},
        Case{"IPv6 address",
             "regexp {^(([0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|"
             "([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-fA-F]{1,4}){1,2}|([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|"
             "([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|([0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|"
             "[0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}){1,6})|:((:[0-9a-fA-F]{1,4}){1,7}|:))$} 2001:db8::ff00:42:8329",
             "1"},
        Case{"an HTML element, non-greedy with a back reference",
             "lrange [regexp -inline {<([a-z]+)[^>]*>(.*?)</\\1>} {x <b class=y>bold</b> <i>i</i>}] 1 end", "b bold"},
        Case{"clock scan with day and month names",
             "clock scan {Tue Jan 02 03:04:05 2024} -format {%a %b %d %H:%M:%S %Y} -gmt 1", "1704164645"},
        Case{"a POSIX time zone", "clock format 0 -timezone EST5EDT,M3.2.0/2,M11.1.0/2 -format %H:%M", "19:00"}));

// Commands other than a plain regexp compile patterns too, and must meet the same limit. For
// regsub, lsearch and switch a refused pattern is paired with an ordinary one, to show that the
// command itself still works. In the -expanded case the spaces in "( a ) " are ignored and the
// 2000 groups remain.
INSTANTIATE_TEST_SUITE_P(
    Commands, Patterns,
    testing::Values(
        Case{"regsub refuses", "set p [string repeat (a) 2000]; catch {regsub $p x y} m; set m", refusal},
        Case{"regsub", "regsub -all {(a)(b)} xabyab {<\\2\\1>}", "x<ba>y<ba>"},
        Case{"lsearch -regexp refuses", "set p [string repeat (a) 2000]; catch {lsearch -regexp {a b} $p} m; set m",
             refusal},
        Case{"lsearch -regexp", "lsearch -all -inline -regexp {ab abc xbc} {^(a|x)b(c)?$}", "ab abc xbc"},
        Case{"switch -regexp refuses",
             "set p [string repeat (a) 2000]; catch {switch -regexp -- x $p {set r 1} default {set r 0}} m; set m",
             refusal},
        Case{"switch -regexp", "switch -regexp -matchvar m -- abc {^(a)(b)} {set m} default {set m no}", "ab a b"},
        Case{"array names -regexp refuses",
             "array set a {x 1}; set p [string repeat (a) 2000]; catch {array names a -regexp $p} m; set m", refusal},
        Case{"regexp -about refuses", "set p [string repeat (a) 2000]; catch {regexp -about $p} m; set m", refusal},
        Case{"regexp -nocase -expanded refuses",
             "set p \"[string repeat {( a ) } 2000]\"; catch {regexp -nocase -expanded $p x} m; set m", refusal}));

// Acceptance belongs to a pattern together with its flags. With -expanded a leading # makes the
// rest of the line a comment, so the pattern is empty, matches x and gives 1. Without the flag #
// is an ordinary character and what follows counts in full, so the same text has to be refused.
INSTANTIATE_TEST_SUITE_P(
    Cached, Patterns,
    testing::Values(
        // The same pattern object, compiled once, then used after a refusal.
        Case{"a compiled pattern after a refusal",
             "set p {(a)(b)}; set r [regexp $p ab]; catch {regexp [string repeat (a) 2000] x}; "
             "lappend r [regexp -inline $p xab]",
             "1 {ab a b}"},
        Case{"a refused pattern stays refused", "set p [string repeat (a) 2000]; catch {regexp $p x}; "
             "catch {regexp $p x} m; set m",
             refusal},
        Case{"a pattern in a loop", "set n 0; foreach x {abc abd xbc abc} {incr n [regexp {a(b)c} $x]}; set n", "2"},
        // The same object compiled with other flags is compiled again, and looked at again: all a
        // comment when expanded, groups when not.
        Case{"a compiled pattern used with other flags",
             "set p #[string repeat (a) 2000]; set r [regexp -expanded $p x]; catch {regexp $p x} m; list $r $m",
             "1 {" + refusal + "}"},
        // A short pattern's text, accepted once, is not looked at again on the thread; with
        // other flags it is.
        Case{"a pattern's text accepted with other flags",
             "set r [regexp -expanded \"#(?:(?:(?:x|y)?){200}){5}\" x]; "
             "catch {regexp \"#(?:(?:(?:x|y)?){200}){5}\" x} m; list $r $m",
             "1 {" + refusal + "}"}));

// Extensions call Tcl_RegExpMatch, which compiles through the same guard.
TEST(RegExpCompile, RefusesTooCostlyPatternsOfExtensions) {
  // The list holds three results: 1 for the match of ab, 1 as the code catch returns for an error,
  // and the message. The first shows that an ordinary pattern still works through the extension,
  // so the refusal is not a failure of the call itself.
  EXPECT_EQ(select_tcl({std::string("load ") + TCL_UDF_TESTEXT + " Testext; " +
                        "list [testext::regexp_match ab {^(a)(b)$}] "
                        "[catch {testext::regexp_match a [string repeat (a) 2000]} m] $m"}),
            "1 1 {" + refusal + "}");
}

}  // namespace
