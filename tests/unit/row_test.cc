// The row function and the call-site lifecycle, seen from the server's side of the protocol.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <string>
#include <vector>

#include "fake_host.h"
#include "test_support.h"

using fake_host::CallSite;
using fake_host::Row;
using fake_host::select_tcl;
using fake_host::Value;

namespace {

// The length is passed in because a std::string built from a bare literal would stop at its first
// zero byte: bytes("a\0b", 3) holds three bytes, where the literal alone would give just "a". n
// leaves out the literal's closing zero and must not exceed the literal's size.
std::string bytes(const char *s, size_t n) { return {s, n}; }

// Appends s as bytes, so a multi-byte character is repeated whole. An n of zero or less gives an
// empty string.
std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// One row of the table below. The text in what serves twice, as the printed form of the case and
// as the source of its test name, so it has to stay distinct from the others: googletest refuses
// duplicate parameter names.
struct Case {
  const char *what;
  // Element 0 is the script and the rest become the Tcl list args, so call[1] is [lindex $args 0].
  // std::nullopt stands for an SQL NULL, which is not the same input as an empty string even where
  // the result is the same.
  std::vector<Value> call;  // TCL(call[0], call[1], ...)
  // Errors are folded into the same string as values, so one comparison covers both. For a script
  // error the message is Tcl's errorInfo trace where there is one, otherwise the bare result, as
  // the cases that turn errorInfo into an array show.
  std::string expected;     // the value, or "ERROR <n>: <message>"
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class SelectTcl : public testing::TestWithParam<Case> {};

// The comparison is of whole strings, zero bytes included, so a result that is one byte too long,
// a character cut differently or a changed trace line fails the case.
TEST_P(SelectTcl, Returns) {
  EXPECT_EQ(select_tcl(GetParam().call), GetParam().expected);
}

const std::string e_acute = "\xC3\xA9";
const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, four bytes in UTF-8
// Built from a count and a character, since a std::string made from the literal "\0" would be
// empty.
const std::string zero(1, '\0');
// U+1F600 less 0x10000 is 0xF600; its upper ten bits give D83D and its lower ten DE00. Each half
// is then encoded by itself in three bytes, ED A0 BD and ED B8 80, so the pair takes six bytes
// where UTF-8 takes four.
const std::string grin_pair = "\xED\xA0\xBD\xED\xB8\x80";  // the same as Tcl holds it

// Values are cut at 255 bytes. "ab" 127 times is 254 bytes, which leaves room for one more "a"; a
// two-byte character is likewise split after its first byte. Four-byte characters stay whole: 63
// make 252 bytes and a 64th would need 256. After 253 plain bytes neither a four-byte character
// nor the three bytes of U+FFFD fit, so both are dropped. Escapes in errors stay whole too: 51 of
// ten bytes make 510. Lengths are Tcl's, where a four-byte character counts as two: 1000 times
// zero byte and character is 3000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectTcl,
    testing::Values(
        Case{"no extra arguments", {"set args"}, ""},
        Case{"blanks and braces", {"set args", "a b", "{"}, "{a b} \\{"},
        Case{"one element each", {"llength $args", "a b", "{", "\"q\"", "[x]", "$y"}, "5"},
        Case{"elements exact", {"join [lmap a $args {string length $a}] ,", "a b", "{", "", "\\"}, "3,1,0,1"},
        Case{"zero bytes in", {"string length [lindex $args 0]", bytes("a\0b", 3)}, "3"},
        Case{"zero bytes through", {"lindex $args 0", bytes("a\0b", 3)}, bytes("a\0b", 3)},
        Case{"bytes unconverted", {"lindex $args 0", "\xFF\xFE latin1 \xE9"}, "\xFF\xFE latin1 \xE9"},
        Case{"NULL extra argument is one empty element",
             {"list [llength $args] [string length [lindex $args 0]] [lindex $args 1]", std::nullopt, "x"},
             "2 0 x"},
        Case{"NULL script", {std::nullopt}, ""},
        Case{"NULL script with arguments", {std::nullopt, "a"}, ""},
        Case{"empty script", {""}, ""},
        Case{"arithmetic", {"expr {6*7}"}, "42"},
        Case{"script is not a list element", {"llength $args"}, "0"},
        Case{"255 bytes whole", {"string repeat a 255"}, std::string(255, 'a')},
        Case{"256 bytes cut", {"string repeat a 256"}, std::string(255, 'a')},
        Case{"long result cut", {"string repeat ab 5000"}, repeat("ab", 127) + "a"},
        Case{"cut counts bytes, inside a character", {"string repeat " + e_acute + " 200"},
             repeat(e_acute, 127) + "\xC3"},
        Case{"script error", {"error boom"}, "ERROR 1105: boom\n    while executing\n\"error boom\""},
        Case{"unknown variable",
             {"set x"},
             "ERROR 1105: can't read \"x\": no such variable\n    while executing\n\"set x\""},
        Case{"trace from inside a proc",
             {"proc f {} {error inner}; f"},
             "ERROR 1105: inner\n    while executing\n\"error inner\"\n    (procedure \"f\" line 1)\n"
             "    invoked from within\n\"f\""},
        Case{"unclosed quote at the very end", {"list \"abc"}, "ERROR 1105: missing \"\n    while executing\n\"list \"\""},
        Case{"unclosed brace at the very end", {"list {abc"}, "ERROR 1105: missing close-brace\n    while executing\n\"list {\""},
        Case{"no errorInfo: the result is the text",
             {"unset -nocomplain ::errorInfo; array set ::errorInfo {}; error boom"},
             "ERROR 1105: boom"},
        // `interp` is replaced by the library (to guard children) and stays non-recursive for Tcl.
        Case{"a coroutine yields inside interp invokehidden",
             {"proc p {} {yield a; return b}; interp hide {} p; list [coroutine c interp invokehidden {} p] [c]"}, "a b"},
        Case{"a coroutine yields inside interp invokehidden in a child",
             {"interp create x; x eval {proc p {} {yield a; return b}; interp hide {} p; list [coroutine c interp invokehidden {} p] [c]}"},
             "a b"},
        // The servers' error messages are utf8mb3: a zero byte or a four-byte character in an error
        // text comes as Tcl's escape of it, every other byte as it is.
        Case{"four-byte character in an error", {"error " + grin + e_acute},
             "ERROR 1105: \\U0001F600" + e_acute + "\n    while executing\n\"error \\U0001F600" + e_acute + "\""},
        Case{"four-byte character in an error without errorInfo",
             {"unset -nocomplain ::errorInfo; array set ::errorInfo {}; error [lindex $args 0]", "a" + grin + "\xED\xA0\xBD"},
             "ERROR 1105: a\\U0001F600\xED\xA0\xBD"},
        Case{"zero byte in an error", {"error [lindex $args 0]", bytes("a\0b", 3)},
             "ERROR 1105: a\\u0000b\n    while executing\n\"error [lindex $args 0]\""},
        Case{"a long error is cut where the server cuts it, escapes whole",
             {"error [string repeat [lindex $args 0] 200]", grin}, "ERROR 1105: " + repeat("\\U0001F600", 51)},
        Case{"return at top level", {"return ok; error unreached"}, "ok"},
        Case{"break outside a loop is Tcl's error", {"break"},
             "ERROR 1105: invoked \"break\" outside of a loop\n    while executing\n\"break\""},
        // Four-byte UTF-8 reaches Tcl as its surrogate pair; Tcl's text comes back as UTF-8.
        Case{"four-byte argument, upper case", {"string toupper [lindex $args 0]", grin + e_acute}, grin + "\xC3\x89"},
        Case{"four-byte argument, lower case", {"string tolower [lindex $args 0]", "A" + grin}, "a" + grin},
        Case{"four-byte argument, title case", {"string totitle [lindex $args 0]", grin + "AB"}, grin + "ab"},
        Case{"four-byte character in the script", {"string toupper " + grin + "x"}, grin + "X"},
        Case{"four-byte character in a long script", {"string length [string toupper {" + std::string(5000, 'x') + grin + "}]"}, "5002"},
        Case{"string range of a four-byte character", {"string range [lindex $args 0] 0 end", "a" + grin + "b"},
             "a" + grin + "b"},
        Case{"a four-byte character is two to Tcl", {"string length [lindex $args 0]", grin}, "2"},
        // Zero bytes reach Tcl as its C0 80, so that its case conversion and comparisons go past them.
        Case{"zero byte argument, upper case", {"string toupper [lindex $args 0]", bytes("a\0b", 3)}, bytes("A\0B", 3)},
        Case{"zero byte argument compared", {"string equal [lindex $args 0] a\\0b", bytes("a\0b", 3)}, "1"},
        Case{"zero byte in the script", {bytes("string totitle a\0B", 18)}, bytes("A\0b", 3)},
        Case{"many zero bytes and four-byte characters", {"string length [lindex $args 0]", repeat(zero + grin, 1000)}, "3000"},
        Case{"many zero bytes back", {"lindex $args 0", std::string(5000, '\0')}, std::string(255, '\0')},
        Case{"format %c 0 is a zero byte", {"format a%cb 0"}, bytes("a\0b", 3)},
        Case{"binary format gives its bytes", {"binary format H* ff00e9"}, bytes("\xFF\0\xE9", 3)},
        Case{"encoding convertto utf-8 gives UTF-8", {"encoding convertto utf-8 [lindex $args 0]", e_acute + grin},
             e_acute + grin},
        Case{"a byte array is cut at 255 bytes", {"binary format H* [string repeat ff 300]"}, std::string(255, '\xFF')},
        Case{"untouched bytes stay: latin1", {"lindex $args 0", "\xE9"}, "\xE9"},
        Case{"untouched bytes stay: zero, FF, 80", {"lindex $args 0", bytes("\0\xFF\x80", 3)}, bytes("\0\xFF\x80", 3)},
        Case{"untouched bytes stay: four-byte and two-byte", {"lindex $args 0", grin + e_acute}, grin + e_acute},
        Case{"incomplete four-byte sequences stay", {"string toupper [lindex $args 0]", "\xF0\x9F\x98z\xF4\x90\x80\x80"},
             "\xF0\x9F\x98Z\xF4\x90\x80\x80"},
        // The client gets UTF-8: half a character, as Tcl splits a pair, becomes U+FFFD.
        Case{"a lone surrogate is U+FFFD", {"lindex $args 0", "\xED\xA0\xBD."}, "\xEF\xBF\xBD."},
        Case{"string index of a four-byte character", {"string index [lindex $args 0] 0", grin}, "\xEF\xBF\xBD"},
        Case{"a range that splits a four-byte character", {"string range [lindex $args 0] 0 2", "ab" + grin + "c"},
             "ab\xEF\xBF\xBD"},
        Case{"a range from the second half", {"string range [lindex $args 0] 1 end", grin + grin}, "\xEF\xBF\xBD" + grin},
        Case{"a surrogate pair given comes back as UTF-8", {"lindex $args 0", grin_pair}, grin},
        Case{"cut counts UTF-8 bytes", {"string repeat [lindex $args 0] 100", grin}, repeat(grin, 63)},
        Case{"a four-byte character the cut would split is left out", {"append x [string repeat a 253] [lindex $args 0]", grin},
             std::string(253, 'a')},
        Case{"a half character the cut would split is left out", {"append x [string repeat a 253] [string index [lindex $args 0] 0]", grin},
             std::string(253, 'a')},
        Case{"a byte array keeps its bytes", {"binary format H* eda0bd"}, "\xED\xA0\xBD"},
        Case{"cut counts zero bytes as one", {"string repeat \\0 300"}, std::string(255, '\0')},
        Case{"conversion after many plain bytes", {"append x [string repeat \\0 3][string repeat . 200][lindex $args 0]", grin},
             std::string(3, '\0') + std::string(200, '.') + grin}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

// The expected max_length and maybe_null differ from what an accepted call gets (255 and 0), so a
// prepare that filled in the result before checking the argument count would fail here.
TEST(Prepare, NoArgumentsIsRefusedAndChangesNothingButTheMessage) {
  // Reports outlive a single call site, so the list is emptied first; otherwise the count below
  // could include those of an earlier test.
  fake_host::clear_reports();
  CallSite site(0);
  EXPECT_FALSE(site.prepared());
  // ASSERT rather than EXPECT, because the next line takes element 0 and must not run on an empty
  // list.
  ASSERT_EQ(fake_host::reports().size(), 1U);
  const auto &r = fake_host::reports()[0];
  EXPECT_EQ(r.number, 1318U);
  EXPECT_EQ(r.flags, 0UL);
  EXPECT_EQ(r.message, "Incorrect number of arguments for FUNCTION TCL; expected 1, got 0");
  EXPECT_EQ(site.initid.max_length, 12345UL);
  EXPECT_EQ(site.initid.decimals, 31U);
  EXPECT_EQ(site.initid.maybe_null, 1);
  EXPECT_EQ(site.initid.const_item, 1);
  EXPECT_EQ(site.initid.ptr, nullptr);
  // The server shows it as well ("Can't initialize function 'TCL'; ..."): not its own stray bytes.
  EXPECT_STREQ(site.message, "Incorrect number of arguments for FUNCTION TCL; expected 1, got 0");
}

// The arguments start out as INT_RESULT. Prepare has to rewrite each type to STRING_RESULT, which
// tells the server to convert the values before it passes them to the row function.
TEST(Prepare, FixesResultAndMakesEveryArgumentAString) {
  fake_host::clear_reports();
  CallSite site(4, INT_RESULT);
  ASSERT_TRUE(site.prepared());
  EXPECT_TRUE(fake_host::reports().empty());
  // The declared maximum matches the cut made for each row: 255 bytes of value, with the closing
  // zero as the 256th byte in the buffer.
  EXPECT_EQ(site.initid.max_length, 255UL);
  EXPECT_EQ(site.initid.maybe_null, 0);
  // The call must not count as a constant: its interpreter keeps state between rows, so a script
  // such as incr n gives a new value for equal arguments.
  EXPECT_EQ(site.initid.const_item, 0);
  EXPECT_EQ(site.initid.decimals, 31U);
  EXPECT_NE(site.initid.ptr, nullptr);
  for (Item_result t : site.types) EXPECT_EQ(t, STRING_RESULT);
  EXPECT_TRUE(site.message_untouched);
}

TEST(Prepare, ScriptAloneIsAccepted) {
  CallSite site(1);
  EXPECT_TRUE(site.prepared());
  // With no extra arguments args is still set, to an empty list, so scripts can read it without
  // testing for it first.
  EXPECT_EQ(site.row({"info exists args"}).value, "1");
}

TEST(Deinit, ClearsPtrAndToleratesNone) {
  CallSite site(1);
  ASSERT_TRUE(site.prepared());
  site.deinit();
  EXPECT_EQ(site.initid.ptr, nullptr);

  // Value-initialised, so ptr is null as it is after a refused prepare. Deinit has to accept that
  // and leave it null.
  UDF_INIT never_prepared{};
  fake_host::deinit(&never_prepared);
  EXPECT_EQ(never_prepared.ptr, nullptr);
}

TEST(Row, SuccessSetsFlagsAndTerminates) {
  CallSite site(2);
  Row r = site.row({"string toupper [lindex $args 0]", "abc"});
  EXPECT_TRUE(r.returned_result);
  EXPECT_EQ(r.value, "ABC");
  EXPECT_EQ(r.length, 3UL);
  EXPECT_EQ(r.is_null, 0);
  EXPECT_EQ(r.error, 0);
  EXPECT_TRUE(r.terminated);
  // Three characters and the closing zero; a higher number would mean that the row function wrote
  // past its own result.
  EXPECT_EQ(r.buffer_bytes_written, 4);
}

// A script may well return nothing. That must reach SQL as '' with is_null clear, since NULL is
// what a row with an error gives.
TEST(Row, EmptyResultIsAnEmptyStringNotNull) {
  CallSite site(1);
  Row r = site.row({"list"});
  EXPECT_TRUE(r.returned_result);
  EXPECT_EQ(r.length, 0UL);
  EXPECT_EQ(r.is_null, 0);
  EXPECT_TRUE(r.terminated);
}

TEST(Row, FullResultStaysInsideTheBuffer) {
  CallSite site(1);
  Row r = site.row({"string repeat x 100000"});
  EXPECT_EQ(r.length, 255UL);
  EXPECT_TRUE(r.terminated);
  EXPECT_EQ(r.buffer_bytes_written, 256);
}

// Three kinds of result are tried: surrogate pairs that become four-byte characters, Tcl's
// two-byte zeros that become single zero bytes, and a byte array. The last two scripts ignore the
// argument.
TEST(Row, ConvertedResultStaysInsideTheBuffer) {
  CallSite site(2);
  // Four-byte characters fill it with whole ones only: 63 of them.
  for (const auto &[script, length] : {std::pair<const char *, unsigned long>{"string repeat [string range [lindex $args 0] 0 end] 1000", 252},
                                       {"string repeat \\0 1000", 255}, {"binary format a1000 x", 255}}) {
    Row r = site.row({script, grin});
    EXPECT_EQ(r.length, length) << script;
    EXPECT_TRUE(r.terminated) << script;
    // Counting written bytes, not just the length, catches a conversion that runs too far and is
    // then shortened. For the first script this is 252 + 1 = 253.
    EXPECT_EQ(r.buffer_bytes_written, static_cast<int>(length) + 1) << script;
  }
}

TEST(Row, ErrorLeavesTheBufferAlone) {
  fake_host::clear_reports();
  CallSite site(1);
  Row r = site.row({"error boom"});
  EXPECT_FALSE(r.returned_result);
  // No value, and the server's error flag clear: the servers keep it set for the call site's life.
  EXPECT_EQ(r.is_null, 1);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.length, 0UL);
  EXPECT_EQ(r.buffer_bytes_written, 0);
  ASSERT_EQ(fake_host::reports().size(), 1U);
  EXPECT_EQ(fake_host::reports()[0].number, 1105U);
  EXPECT_EQ(fake_host::reports()[0].flags, 0UL);
  // The message travels as an argument to a fixed format, so a percent sign in a script's error
  // text is not taken for a conversion.
  EXPECT_EQ(fake_host::reports()[0].format, "%s");
}

// All rows go through one call site. The proc and n made by the first row serve the later ones,
// while args holds the current row's values alone. The error in the fourth row does not reset
// anything: n goes from 1 to 2 in the fifth.
TEST(Row, StateCarriesOverRowsButArgsAreReplaced) {
  CallSite site(2);
  EXPECT_EQ(site.row({"proc twice s {string repeat $s 2}; incr n", "a"}).value, "1");
  EXPECT_EQ(site.row({"twice [lindex $args 0]", "b"}).value, "bb");
  EXPECT_EQ(site.row({"set args", "c"}).value, "c");
  EXPECT_EQ(site.row({"error oops", "d"}).is_null, 1);
  EXPECT_EQ(site.row({"list [incr n] $args", "e"}).value, "2 e");
}

TEST(Row, CallSitesDoNotShareAnInterpreter) {
  CallSite first(1), second(1);
  first.row({"set x 1"});
  EXPECT_EQ(second.row({"info exists x"}).value, "0");
  EXPECT_EQ(first.row({"info exists x"}).value, "1");
}

// The sizes lie around a 4096-byte page, with the empty argument and one of many pages at the
// ends. The last argument is empty, so joining it to the first leaves the length at n.
TEST(Row, ArgumentsAreReadOnlyUpToTheirLength) {
  // Every argument sits flush against an unreadable page, so reading past it would crash.
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 70000};
  for (size_t n : sizes) {
    CallSite site(3);
    Row r = site.row({"string length [lindex $args 0][lindex $args 1]", std::string(n, 'q'), ""});
    EXPECT_EQ(r.value, std::to_string(n)) << n;
  }
  // Both scripts are six bytes long, so a row function that recognised a script by its length
  // alone would repeat the first answer.
  CallSite site(1);
  EXPECT_EQ(site.row({"expr 1"}).value, "1");
  EXPECT_EQ(site.row({"list a"}).value, "a");
}

// Tcl counts a value's bytes in an int: a longer argument is refused before anything reads it.
// Each is a mapping of 2 GiB + 4 KiB that is never touched (MAP_NORESERVE: it costs no memory).
TEST(Row, ArgumentsLongerThanTclTakesAreRefused) {
  // 2147487744 bytes, just over INT_MAX (2147483647). Held in an int, this length would turn
  // negative.
  const size_t huge = (size_t{1} << 31) + 4096;
  void *mapping = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const std::string limit = " is longer than Tcl takes (" + std::to_string(INT_MAX) + " bytes)";
  // Messages count from 1 with the script as the first argument, so index 1 is reported as
  // "argument 2".
  const struct {
    unsigned huge_at;  // which argument is the huge one
    std::string expected;
  } cases[] = {{0, "the script" + limit}, {1, "argument 2" + limit}, {2, "argument 3" + limit}};
  for (const auto &c : cases) {
    fake_host::clear_reports();
    CallSite site(3);
    // Ordinary values are placed first, then one pointer and its length are replaced. The call is
    // made directly, because row() takes strings and would need a real one of this size.
    site.place({"string length [lindex $args 0]", "a", "b"});
    site.pointers[c.huge_at] = static_cast<char *>(mapping);
    site.lengths[c.huge_at] = huge;
    char buffer[256];
    EXPECT_EQ(site.call(buffer), ~0UL) << c.expected;
    ASSERT_EQ(fake_host::reports().size(), 1U) << c.expected;
    EXPECT_EQ(fake_host::reports()[0].number, 1105U);
    EXPECT_EQ(fake_host::reports()[0].message, c.expected);
    // The refusal concerns one row: the same call site must still evaluate the next one normally.
    EXPECT_EQ(site.row({"string length [lindex $args 0]", "a", "b"}).value, "1") << "the next row";
  }
  // Unmapped after the loop, as each case points a call site into the same mapping.
  munmap(mapping, huge);
}

}  // namespace
