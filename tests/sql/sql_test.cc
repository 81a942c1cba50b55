// TCL() as a user meets it: SQL sent to a real server that has loaded the built library.
// Runs under tools/throwaway-server, which starts the server and registers TCL.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "test_support.h"

namespace {

using sql::Case;

// Compares complete replies from a server that has TCL registered, error traces included. The
// expected values fix how bytes pass in and out, where a long result is cut, how long an
// interpreter lives and what type the result column has. The set-up creates table t and the stored
// function upper_tcl, which many of the cases read, so a case must leave both as they are. Two
// separate tests cover what plain statements from one client do not: values bound in the binary
// protocol, and 32 connections that call TCL at the same moment.
class Sql : public testing::TestWithParam<Case> {
 protected:
  // Runs once for the suite; the IF EXISTS clauses let it run again on the same server.
  static void SetUpTestSuite() {
    // The second and third strings need care in a Tcl list: one has a space, the other is a lone
    // brace. They show that arguments arrive as list elements, not as pasted text. Their lengths,
    // 3, 9 and 1, come back in the GROUP_CONCAT case.
    ASSERT_EQ(sql::run("DROP TABLE IF EXISTS t; CREATE TABLE t (i INT PRIMARY KEY, s VARCHAR(20));"
                       "INSERT INTO t VALUES (1, 'one'), (2, 'two words'), (3, '{');"
                       "DROP FUNCTION IF EXISTS upper_tcl; CREATE FUNCTION upper_tcl(s TEXT) RETURNS TEXT "
                       "  RETURN TCL('string toupper [lindex $args 0]', s)"),
              "");
  }
};

// Takes the whole reply, with columns parted by tabs and rows by newlines, so the traces below an
// error message are checked too.
TEST_P(Sql, Returns) { EXPECT_EQ(sql::run(GetParam().sql), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Sql,
    testing::Values(
        Case{"no arguments", "SELECT TCL()",
             "ERROR 1318: Incorrect number of arguments for FUNCTION TCL; expected 1, got 0"},
        Case{"script alone", "SELECT TCL('expr {6*7}')", "42"},
        Case{"args as a list", "SELECT TCL('set args', 'a b', '{')", "{a b} \\{"},
        Case{"no extra arguments", "SELECT TCL('llength $args')", "0"},
        Case{"empty result is not NULL", "SELECT TCL('list') IS NULL, LENGTH(TCL('list'))", "0\t0"},
        Case{"numbers arrive as their text", "SELECT TCL('join $args |', 42, 1.50, -7, 1e3)", "42|1.50|-7|1000"},
        Case{"integer column as text", "SELECT TCL('string is integer -strict [lindex $args 0]', i) FROM t",
             "1\n1\n1"},
        Case{"NULL extra argument is an empty element", "SELECT TCL('list [llength $args] [lindex $args 0]', NULL, 'x')",
             "2 {}"},
        Case{"NULL script is the empty script", "SELECT TCL(NULL, 'x') IS NULL, TCL(NULL)", "0\t"},
        Case{"zero bytes both ways", "SELECT HEX(TCL('lindex $args 0', X'610062')), TCL('string length [lindex $args 0]', X'00FF00')",
             "610062\t3"},
        Case{"bytes are not converted", "SELECT HEX(TCL('lindex $args 0', _latin1 X'E9', _utf8mb4 'é'))", "E9"},
        Case{"four-byte argument in case conversion",
             "SELECT HEX(TCL('string toupper [lindex $args 0]', '😀é')), HEX(TCL('string tolower [lindex $args 0]', 'A😀')),"
             " HEX(TCL('string totitle [lindex $args 0]', '😀AB'))",
             "F09F9880C389\t61F09F9880\tF09F98806162"},
        Case{"four-byte character in the script", "SELECT HEX(TCL('string toupper 😀x'))", "F09F988058"},
        Case{"string range of a four-byte character", "SELECT HEX(TCL('string range [lindex $args 0] 0 end', '😀'))", "F09F9880"},
        Case{"a four-byte character is two to Tcl", "SELECT TCL('string length [lindex $args 0]', '😀')", "2"},
        Case{"zero byte argument in case conversion and comparison",
             "SELECT HEX(TCL('string toupper [lindex $args 0]', X'610062')), TCL('string equal [lindex $args 0] a\\\\0b', X'610062')",
             "410042\t1"},
        Case{"format %c 0 is a zero byte", "SELECT HEX(TCL('format %c 0'))", "00"},
        Case{"binary format gives its bytes", "SELECT HEX(TCL('binary format H* ff'))", "FF"},
        Case{"encoding convertto utf-8 gives UTF-8", "SELECT HEX(TCL('encoding convertto utf-8 [lindex $args 0]', 'é😀'))",
             "C3A9F09F9880"},
        Case{"untouched bytes stay",
             "SELECT HEX(TCL('lindex $args 0', X'E9')), HEX(TCL('lindex $args 0', X'00FF80')), HEX(TCL('lindex $args 0', '😀é'))",
             "E9\t00FF80\tF09F9880C3A9"},
        Case{"cut after conversion keeps whole four-byte characters",
             "SELECT LENGTH(TCL('string repeat [string range [lindex $args 0] 0 end] 100', '😀')),"
             " RIGHT(HEX(TCL('string repeat [string range [lindex $args 0] 0 end] 100', '😀')), 8),"
             " HEX(TCL('string repeat \\\\0 300')) = REPEAT('00', 255)",
             "252\tF09F9880\t1"},
        // Tcl holds a four-byte character as two halves; half of one reaches the client as U+FFFD.
        Case{"string index of a four-byte character", "SELECT HEX(TCL('string index [lindex $args 0] 0', '😀'))", "EFBFBD"},
        Case{"a range that splits a four-byte character is valid UTF-8",
             "SELECT HEX(RIGHT(TCL('string range [lindex $args 0] 0 84', CONCAT(REPEAT('a', 84), '😀')), 3)),"
             " CONVERT(TCL('string range [lindex $args 0] 0 84', CONCAT(REPEAT('a', 84), '😀')) USING utf8mb4) ="
             " CONCAT(REPEAT('a', 84), _utf8mb4 0xEFBFBD)",
             "EFBFBD\t1"},
        Case{"result as text", "SELECT CONVERT(TCL('string toupper [lindex $args 0]', 'é😀') USING utf8mb4)", "É😀"},
        Case{"result into a utf8mb4 column",
             "DROP TABLE IF EXISTS u; CREATE TABLE u (s VARCHAR(10) CHARACTER SET utf8mb4);"
             "INSERT INTO u VALUES (TCL('string range [lindex $args 0] 1 end', 'a😀'));"
             "SELECT HEX(s) FROM u",
             "F09F9880"},
        Case{"255 bytes whole", "SELECT LENGTH(TCL('string repeat a 255'))", "255"},
        Case{"256 bytes cut to 255", "SELECT LENGTH(TCL('string repeat a 256')), LENGTH(TCL('string repeat a 100000'))",
             "255\t255"},
        Case{"cut falls inside a character", "SELECT LENGTH(TCL('string repeat é 200')), RIGHT(HEX(TCL('string repeat é 200')), 4)",
             "255\tA9C3"},
        Case{"script error carries the trace", "SELECT TCL('proc f {} {error boom}; f')",
             "ERROR 1105: boom\n    while executing\n\"error boom\"\n    (procedure \"f\" line 1)\n"
             "    invoked from within\n\"f\""},
        Case{"error on a later row", "SELECT TCL('if {[lindex $args 0] == 2} {error two}; set args', i) FROM t",
             "ERROR 1105: two\n    while executing\n\"error two\"\n    invoked from within\n"
             "\"if {[lindex $args 0] == 2} {error two}\""},
        Case{"result column type",
             "DROP TABLE IF EXISTS r; CREATE TABLE r AS SELECT TCL('list') AS v;"
             "SELECT COLUMN_TYPE, IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'tcl_test' AND TABLE_NAME = 'r'",
             "varbinary(255)\tNO"},
        Case{"state carries over rows", "SELECT TCL('incr n') FROM t", "1\n2\n3"},
        Case{"a proc from the first row", "SELECT TCL('if {[info procs f] eq {}} {proc f s {string toupper $s}}; f [lindex $args 0]', s) FROM t",
             "ONE\nTWO WORDS\n{"},
        Case{"args hold this row's arguments only", "SELECT TCL('set args', s) FROM t", "one\n{two words}\n\\{"},
        Case{"call sites do not share", "SELECT TCL('set x 1'), TCL('info exists x')", "1\t0"},
        Case{"a fresh interpreter per statement", "SELECT TCL('incr n'); SELECT TCL('incr n')", "1\n1"},
        Case{"prepared statement",
             "PREPARE p FROM 'SELECT TCL(?, ?)'; SET @s = 'lindex $args 0', @a = 'a b'; EXECUTE p USING @s, @a;"
             "SET @s = 'incr n', @a = 5; EXECUTE p USING @s, @a; EXECUTE p USING @s, @a",
             "a b\n1\n1"},
        Case{"stored function", "SELECT upper_tcl(s) FROM t", "ONE\nTWO WORDS\n{"},
        Case{"aggregate over TCL", "SELECT GROUP_CONCAT(TCL('string length [lindex $args 0]', s) ORDER BY i) FROM t", "3,9,1"},
        // Every server's error messages are utf8mb3, which has no four-byte characters.
        Case{"four-byte character in an error", "SELECT TCL('error [lindex $args 0]', '😀é😀')",
             "ERROR 1105: \\U0001F600é\\U0001F600\n    while executing\n\"error [lindex $args 0]\""},
        Case{"after an error the next statement works", "SELECT TCL('error x')", "ERROR 1105: x\n    while executing\n\"error x\""},
        Case{"WHERE on the result", "SELECT i FROM t WHERE TCL('string match *o* [lindex $args 0]', s) = '1'", "1\n2"},
        // TCL_LONG: TCL's call site with the whole result.
        Case{"TCL_LONG no arguments", "SELECT TCL_LONG()",
             "ERROR 1318: Incorrect number of arguments for FUNCTION TCL_LONG; expected 1, got 0"},
        Case{"TCL_LONG args, rows and state", "SELECT TCL_LONG('incr n; list $n {*}$args', s) FROM t",
             "1 one\n2 {two words}\n3 \\{"},
        Case{"TCL_LONG 100,000 bytes whole",
             "SELECT LENGTH(r), r = REPEAT('abcd', 25000) FROM (SELECT TCL_LONG('string repeat abcd 25000') AS r) x",
             "100000\t1"},
        Case{"TCL_LONG 1000 two-byte characters", "SELECT LENGTH(r), CHAR_LENGTH(CONVERT(r USING utf8mb4)) FROM "
             "(SELECT TCL_LONG('string repeat [lindex $args 0] 1000', 'é') AS r) x",
             "2000\t1000"},
        Case{"TCL_LONG four-byte characters and zero bytes back as they came",
             "SELECT HEX(TCL_LONG('string repeat [string toupper [lindex $args 0]] 100', '😀é\\0')) = REPEAT('F09F9880C38900', 100)",
             "1"},
        Case{"TCL_LONG a JSON object of 60 pairs",
             "SELECT JSON_VALID(CONVERT(r USING utf8mb4)), LENGTH(r) > 255, JSON_VALUE(CONVERT(r USING utf8mb4), '$.k59') FROM "
             "(SELECT TCL_LONG('for {set i 0} {$i < 60} {incr i} {lappend p [format {\"k%d\": \"value %d\"} $i $i]}; "
             "return \"{[join $p {, }]}\"') AS r) x",
             "1\t1\tvalue 59"},
        Case{"TCL_LONG error carries the trace", "SELECT TCL_LONG('error boom')",
             "ERROR 1105: boom\n    while executing\n\"error boom\""},
        Case{"TCL_LONG result column",
             "DROP TABLE IF EXISTS rl; CREATE TABLE rl AS SELECT TCL_LONG('string repeat x 100000') AS v;"
             "SELECT COLUMN_TYPE, IS_NULLABLE, (SELECT LENGTH(v) FROM rl) FROM information_schema.COLUMNS "
             "WHERE TABLE_SCHEMA = 'tcl_test' AND TABLE_NAME = 'rl'",
             "longblob\tNO\t100000"}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

// The server's note on a refused call site shows the library's message, not stray bytes of the
// server's own memory.
TEST(Refused, WarningsShowTheMessage) {
  std::unique_ptr<MYSQL, decltype(&mysql_close)> c(sql::connect(), mysql_close);
  EXPECT_EQ(sql::run(c.get(), "SELECT TCL()"), "ERROR 1318: Incorrect number of arguments for FUNCTION TCL; expected 1, got 0");
  EXPECT_EQ(sql::run(c.get(), "SHOW WARNINGS"),
            "Error\t1318\tIncorrect number of arguments for FUNCTION TCL; expected 1, got 0\n"
            "Error\t1123\tCan't initialize function 'TCL'; Incorrect number of arguments for FUNCTION TCL; expected 1, got 0");
}

TEST(Sql, BinaryProtocolPreparedStatement) {
  std::unique_ptr<MYSQL, decltype(&mysql_close)> c(sql::connect(), mysql_close);
  MYSQL_STMT *stmt = mysql_stmt_init(c.get());
  const std::string query = "SELECT TCL(?, ?)";
  ASSERT_EQ(mysql_stmt_prepare(stmt, query.data(), query.size()), 0) << mysql_stmt_error(stmt);
  for (const auto &[script, arg, expected] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"incr n [lindex $args 0]", "5", "5"}, {"incr n [lindex $args 0]", "5", "5"}, {"string reverse [lindex $args 0]", std::string("a\0b", 3), std::string("b\0a", 3)}}) {
    const sql::Fetched row = sql::execute(c.get(), stmt, {script, arg});
    EXPECT_TRUE(row.executed);
    EXPECT_EQ(row.value, expected);
  }
  mysql_stmt_close(stmt);
}

// A TCL_LONG result is whole up to the session's max_allowed_packet and an error past it, also
// where the client's form is shorter than Tcl's; sessions made before the limit changed keep
// their own.
TEST(Sql, LongResultUpToMaxAllowedPacket) {
  std::unique_ptr<MYSQL, decltype(&mysql_close)> before(sql::connect(), mysql_close);
  const std::string kept = sql::run("SELECT @@GLOBAL.max_allowed_packet");
  ASSERT_EQ(sql::run("SET GLOBAL max_allowed_packet = 1048576"), "");
  std::unique_ptr<MYSQL, decltype(&mysql_close)> c(sql::connect(), mysql_close);
  EXPECT_EQ(sql::run(c.get(), "SELECT LENGTH(TCL_LONG('string repeat x 1048576'))"), "1048576");
  EXPECT_EQ(sql::run(c.get(), "SELECT LENGTH(TCL_LONG('string repeat x 1048577'))"),
            "ERROR 1105: TCL_LONG: the result has 1048577 bytes, more than max_allowed_packet (1048576)");
  // 😀 is six bytes to Tcl and four to the client.
  EXPECT_EQ(sql::run(c.get(), "SELECT LENGTH(TCL_LONG('string repeat [lindex $args 0] 262144', '😀'))"), "1048576");
  EXPECT_EQ(sql::run(c.get(), "SELECT LENGTH(TCL_LONG('string repeat [lindex $args 0] 262145', '😀'))"),
            "ERROR 1105: TCL_LONG: the result has 1048580 bytes, more than max_allowed_packet (1048576)");
  EXPECT_EQ(sql::run(before.get(), "SELECT LENGTH(TCL_LONG('string repeat x 1048577'))"), "1048577");
  EXPECT_EQ(sql::run("SET GLOBAL max_allowed_packet = " + kept), "");
}

// Run alone on a fresh server: the process's first uses of TCL all come at once.
TEST(FirstUse, ThirtyTwoConnectionsAtOnce) {
  constexpr int connections = 32;
  std::vector<MYSQL *> clients;
  // All connect before the first thread starts, so the threads begin with the query and their
  // calls fall close together.
  for (int i = 0; i < connections; i++) clients.push_back(sql::connect());
  // Given its full size beforehand: each thread writes its own element, so no lock is needed and
  // nothing moves.
  std::vector<std::string> got(connections);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; i++)
    threads.emplace_back([&, i] {
      // Each thread uses its own client, as one connection cannot serve two threads at once. The
      // argument makes every answer different, so a mix-up between connections would show;
      // connection 31 must get 93.
      got[i] = sql::run(clients[i], "SELECT TCL('expr {[lindex $args 0] * 3}', " + std::to_string(i) + ")");
    });
  // The results may be read and the clients closed only after every thread has finished.
  for (auto &t : threads) t.join();
  for (int i = 0; i < connections; i++) EXPECT_EQ(got[i], std::to_string(3 * i)) << "connection " << i;
  for (MYSQL *c : clients) mysql_close(c);
}

}  // namespace
