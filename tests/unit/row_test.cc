// The row function and the call-site lifecycle, seen from the server's side of the protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.h"
#include "test_support.h"

using fake_host::CallSite;
using fake_host::Row;
using fake_host::select_tcl;
using fake_host::Value;

namespace {

std::string bytes(const char *s, size_t n) { return {s, n}; }

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

struct Case {
  const char *what;
  std::vector<Value> call;  // TCL(call[0], call[1], ...)
  std::string expected;     // the value, or "ERROR <n>: <message>"
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class SelectTcl : public testing::TestWithParam<Case> {};

TEST_P(SelectTcl, Returns) {
  EXPECT_EQ(select_tcl(GetParam().call), GetParam().expected);
}

const std::string e_acute = "\xC3\xA9";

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
        Case{"return at top level", {"return ok; error unreached"}, "ok"},
        Case{"break outside a loop is Tcl's error", {"break"},
             "ERROR 1105: invoked \"break\" outside of a loop\n    while executing\n\"break\""}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

TEST(Prepare, NoArgumentsIsRefusedAndChangesNothing) {
  fake_host::clear_reports();
  CallSite site(0);
  EXPECT_FALSE(site.prepared());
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
  EXPECT_TRUE(site.message_untouched);
}

TEST(Prepare, FixesResultAndMakesEveryArgumentAString) {
  fake_host::clear_reports();
  CallSite site(4, INT_RESULT);
  ASSERT_TRUE(site.prepared());
  EXPECT_TRUE(fake_host::reports().empty());
  EXPECT_EQ(site.initid.max_length, 255UL);
  EXPECT_EQ(site.initid.maybe_null, 0);
  EXPECT_EQ(site.initid.const_item, 0);
  EXPECT_EQ(site.initid.decimals, 31U);
  EXPECT_NE(site.initid.ptr, nullptr);
  for (Item_result t : site.types) EXPECT_EQ(t, STRING_RESULT);
  EXPECT_TRUE(site.message_untouched);
}

TEST(Prepare, ScriptAloneIsAccepted) {
  CallSite site(1);
  EXPECT_TRUE(site.prepared());
  EXPECT_EQ(site.row({"info exists args"}).value, "1");
}

TEST(Deinit, ClearsPtrAndToleratesNone) {
  CallSite site(1);
  ASSERT_TRUE(site.prepared());
  site.deinit();
  EXPECT_EQ(site.initid.ptr, nullptr);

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
  EXPECT_EQ(r.buffer_bytes_written, 4);
}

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

TEST(Row, ErrorLeavesTheBufferAlone) {
  fake_host::clear_reports();
  CallSite site(1);
  Row r = site.row({"error boom"});
  EXPECT_FALSE(r.returned_result);
  EXPECT_EQ(r.error, 1);
  EXPECT_EQ(r.length, 0UL);
  EXPECT_EQ(r.is_null, 0);
  EXPECT_EQ(r.buffer_bytes_written, 0);
  ASSERT_EQ(fake_host::reports().size(), 1U);
  EXPECT_EQ(fake_host::reports()[0].number, 1105U);
  EXPECT_EQ(fake_host::reports()[0].flags, 0UL);
  EXPECT_EQ(fake_host::reports()[0].format, "%s");
}

TEST(Row, StateCarriesOverRowsButArgsAreReplaced) {
  CallSite site(2);
  EXPECT_EQ(site.row({"proc twice s {string repeat $s 2}; incr n", "a"}).value, "1");
  EXPECT_EQ(site.row({"twice [lindex $args 0]", "b"}).value, "bb");
  EXPECT_EQ(site.row({"set args", "c"}).value, "c");
  EXPECT_EQ(site.row({"error oops", "d"}).error, 1);
  EXPECT_EQ(site.row({"list [incr n] $args", "e"}).value, "2 e");
}

TEST(Row, CallSitesDoNotShareAnInterpreter) {
  CallSite first(1), second(1);
  first.row({"set x 1"});
  EXPECT_EQ(second.row({"info exists x"}).value, "0");
  EXPECT_EQ(first.row({"info exists x"}).value, "1");
}

TEST(Row, ArgumentsAreReadOnlyUpToTheirLength) {
  // Every argument sits flush against an unreadable page, so reading past it would crash.
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 70000};
  for (size_t n : sizes) {
    CallSite site(3);
    Row r = site.row({"string length [lindex $args 0][lindex $args 1]", std::string(n, 'q'), ""});
    EXPECT_EQ(r.value, std::to_string(n)) << n;
  }
  CallSite site(1);
  EXPECT_EQ(site.row({"expr 1"}).value, "1");
  EXPECT_EQ(site.row({"list a"}).value, "a");
}

}  // namespace
