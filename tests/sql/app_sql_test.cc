// TCL() as an application meets it (docs/applications.md): the value's type, the idioms that
// make it text or a number, and what people use Tcl in SQL for. Each case is a statement an
// application would send. Runs under tools/throwaway-server, which starts the server and
// registers TCL.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client.h"

namespace {

using sql::Case;

// Each case is a label, the SQL to send and the exact text expected back. In that text a tab
// separates columns, a newline separates rows, and a NULL is spelled out, as the first case shows.
// A case may send several statements, with those that give no rows adding nothing to the text.
// Cases that create a table drop it first, so that they can run again on the same server.
class App : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest runs this once for each instantiation below, hence the DROP before each CREATE.
    // The empty string expected means that no statement failed or gave rows. The numbers 2, 10 and
    // 100 are chosen because their order as bytes (10, 100, 2) differs from their order as
    // numbers, which the sorting cases rely on. The function counted wraps a script that
    // increments a global, so its result tells whether the interpreter behind it is new: a fresh
    // one answers 1.
    ASSERT_EQ(sql::run("DROP TABLE IF EXISTS n; CREATE TABLE n (i INT PRIMARY KEY);"
                       "INSERT INTO n VALUES (2), (10), (100);"
                       "DROP FUNCTION IF EXISTS counted; CREATE FUNCTION counted() RETURNS VARBINARY(255) NO SQL"
                       "  RETURN TCL('incr ::calls')"),
              "");
  }
};

// A failing statement also comes back as text, beginning with ERROR and the number, so a case can
// expect an error just as it expects a value.
TEST_P(App, Returns) { EXPECT_EQ(sql::run(GetParam().sql), GetParam().expected); }

// Some expected values, worked out. The fractions are 2/8 + 10/8 + 100/8 = 14. As bytes, 2, 10 and
// 100 all sort before 9, so the binary comparison counts 0 rows where the numeric one counts 2. An
// é is C3 A9, so 255 bytes hold 127 of them and a lone C3. Of 100 emoji, 85 Tcl characters are 42
// whole ones and a half; dropping the half leaves 42 * 4 = 168 bytes, while a leading a makes the
// cut fall evenly, 1 + 168 = 169. A regexp written \\s here reaches Tcl as a plain s, and \\\\s as
// \s.
INSTANTIATE_TEST_SUITE_P(
    Idioms, App,
    testing::Values(
        Case{"the value is VARBINARY(255) NOT NULL; CONVERT and CAST make it text or a number",
             "DROP TABLE IF EXISTS typed; CREATE TABLE typed AS SELECT TCL('expr 1') AS value,"
             " CONVERT(TCL('expr 1') USING utf8mb4) AS text, CAST(TCL('expr 1') AS SIGNED) AS number;"
             "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, IS_NULLABLE, CHARACTER_SET_NAME"
             " FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'typed'"
             " ORDER BY ORDINAL_POSITION",
             "value\tvarbinary\t255\tNO\tNULL\ntext\tvarchar\t255\tYES\tutf8mb4\nnumber\tbigint\tNULL\tNO\tNULL"},
        Case{"comparison is binary: case counts until CONVERT",
             "SELECT TCL('string toupper abc') = 'abc', TCL('string toupper abc') = 'ABC',"
             " CONVERT(TCL('string toupper abc') USING utf8mb4) = 'abc'",
             "0\t1\t1"},
        Case{"sorting is by bytes: 10, 100, 2",
             "SELECT GROUP_CONCAT(TCL('lindex $args 0', i) ORDER BY TCL('lindex $args 0', i)) FROM n", "10,100,2"},
        Case{"CAST AS SIGNED sorts and compares as numbers",
             "SELECT GROUP_CONCAT(i ORDER BY CAST(TCL('lindex $args 0', i) AS SIGNED)),"
             " SUM(CAST(TCL('lindex $args 0', i) AS SIGNED) > 9), SUM(TCL('lindex $args 0', i) > '9') FROM n",
             "2,10,100\t2\t0"},
        Case{"CAST AS DECIMAL keeps Tcl's fractions",
             "SELECT SUM(CAST(TCL('expr {[lindex $args 0] / 8.0}', i) AS DECIMAL(10,3))) FROM n", "14.000"},
        // CONVERT of broken UTF-8 warns (1300) and gives NULL in MySQL, '?' for the broken bytes in
        // MariaDB: either way the text does not give back the bytes.
        Case{"the 255-byte cut falls inside a character, and CONVERT loses it",
             "SELECT LENGTH(TCL('string repeat é 200')), HEX(RIGHT(TCL('string repeat é 200'), 1)),"
             " CONVERT(CONVERT(TCL('string repeat é 200') USING utf8mb4) USING binary) <=> TCL('string repeat é 200')",
             "255\tC3\t0"},
        Case{"cut by characters in Tcl: 85 always fit in 255 bytes, and convert whole",
             "SET @s = REPEAT('€', 100); SELECT CHAR_LENGTH(CONVERT(TCL('string range [lindex $args 0] 0 84', @s) USING utf8mb4)),"
             " CONVERT(CONVERT(TCL('string range [lindex $args 0] 0 84', @s) USING utf8mb4) USING binary)"
             " <=> TCL('string range [lindex $args 0] 0 84', @s)",
             "85\t1"},
        // An emoji is two characters to Tcl 8.6: the 85th may be the first half of one, which
        // comes back as U+FFFD; the guide's @fit drops it.
        Case{"cut by characters: a half emoji at the end is U+FFFD, or dropped",
             "SET @fit = 'set s [string range [lindex $args 0] 0 84]; string range $s 0 end-[regexp {[\\\\uD800-\\\\uDBFF]$} $s]';"
             " SET @s = REPEAT('😀', 100); SELECT LENGTH(TCL(@fit, @s)), LENGTH(TCL(@fit, CONCAT('a', @s))),"
             " CONVERT(CONVERT(TCL(@fit, @s) USING utf8mb4) USING binary) <=> TCL(@fit, @s),"
             " HEX(RIGHT(TCL('string range [lindex $args 0] 0 84', @s), 3))",
             "168\t169\t1\tEFBFBD"},
        Case{"TCL_LONG: the whole value, a LONGBLOB NOT NULL that CONVERT makes whole text",
             "DROP TABLE IF EXISTS long_typed; CREATE TABLE long_typed AS SELECT TCL_LONG('string repeat é 200') AS value;"
             "SELECT DATA_TYPE, IS_NULLABLE, (SELECT LENGTH(value) FROM long_typed),"
             " CHAR_LENGTH(CONVERT(TCL_LONG('string toupper [lindex $args 0]', REPEAT('é', 200)) USING utf8mb4))"
             " FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'long_typed'",
             "longblob\tNO\t400\t200"},
        Case{"a NULL argument is an empty element of args",
             "SELECT TCL('llength $args', NULL), TCL('list [llength $args] [string length [lindex $args 0]] [lindex $args 1]', NULL, 'x')",
             "1\t2 0 x"},
        Case{"a script's -errorcode does not reach the client",
             "SELECT TCL('return -code error -errorcode {MYAPP NOTFOUND} {no such customer}')",
             "ERROR 1105: no such customer\n    while executing\n"
             "\"return -code error -errorcode {MYAPP NOTFOUND} {no such customer}\""},
        Case{"COUNT of TCL counts rows without calling it", "SELECT COUNT(TCL('error boom')) FROM n", "3"},
        Case{"a backslash in an SQL literal is gone before Tcl sees it",
             "SELECT TCL('regsub -all {\\\\s+} [lindex $args 0] { }', 'kiss   miss'),"
             " TCL('regsub -all {\\s+} [lindex $args 0] { }', 'kiss   miss')",
             "kiss miss\tki    mi "},
        Case{"under NO_BACKSLASH_ESCAPES a literal's backslashes reach Tcl",
             "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES');"
             " SELECT TCL('regsub -all {\\s+} [lindex $args 0] { }', 'kiss   miss')",
             "kiss miss"},
        Case{"a script kept in a table is a value, its backslashes whole",
             "DROP TABLE IF EXISTS scripts; CREATE TABLE scripts (name VARCHAR(20), body TEXT);"
             " INSERT INTO scripts VALUES ('squeeze', CONCAT('regsub -all {', CHAR(92), 's+} [lindex $args 0] { }'));"
             " SELECT TCL(s.body, 'kiss   miss') FROM scripts s WHERE s.name = 'squeeze'",
             "kiss miss"},
        Case{"a call site keeps its globals from row to row",
             "SELECT GROUP_CONCAT(TCL('incr ::calls') ORDER BY i) FROM n", "1,2,3"},
        Case{"a stored function's call gets a new interpreter every time",
             "SELECT GROUP_CONCAT(counted() ORDER BY i) FROM n", "1,1,1"}));

// In the grouping pattern a digit matches only if the digits after it form whole groups of three
// up to the end: in 1234567 those are 1 and 4, giving 1,234,567. In the format case %8.2f pads
// 3.14 on the left to eight places and %-6s pads ab on the right to six. The date is scanned and
// formatted in UTC, so the server's time zone cannot move the weekday; 30 days after 24 December
// is 23 January. string map goes over its input once, so the & in an inserted &lt; is not escaped
// again.
INSTANTIATE_TEST_SUITE_P(
    Examples, App,
    testing::Values(
        Case{"regexp: the domain of an address",
             "SELECT TCL('regexp -inline {[^@]+$} [lindex $args 0]', 'ann@example.org')", "example.org"},
        Case{"regsub: digits only, and groups of three",
             "SELECT TCL('regsub -all {\\\\D} [lindex $args 0] {}', '+1 (555) 010-9999'),"
             " TCL('regsub -all {\\\\d(?=(\\\\d{3})+$)} [lindex $args 0] {&,}', 1234567)",
             "15550109999\t1,234,567"},
        Case{"format: padding and fixed decimals",
             "SELECT TCL('format {%05d|%8.2f|%-6s|} {*}$args', 42, 3.14159, 'ab')", "00042|    3.14|ab    |"},
        Case{"clock: the weekday, the ISO week, and 30 days later",
             "SELECT TCL('set t [clock scan [lindex $args 0] -format %Y-%m-%d -timezone :UTC]\n"
             "  list [clock format $t -format %A -timezone :UTC] [clock format $t -format %G-W%V -timezone :UTC] "
             "[clock format [clock add $t 30 days] -format %Y-%m-%d -timezone :UTC]', '2026-12-24')",
             "Thursday 2026-W52 2027-01-23"},
        Case{"string map: escaping for HTML",
             "SELECT TCL('string map {& &amp; < &lt; > &gt; \\\\\" &quot;} [lindex $args 0]', 'a<b & \"c\"')",
             "a&lt;b &amp; &quot;c&quot;"}));

// tcllib: on this machine's server (tools/setup installs it); the chroots' servers hold Tcl alone.
INSTANTIATE_TEST_SUITE_P(
    Tcllib, App,
    testing::Values(
        Case{"json: a field of a document",
             "SELECT TCL('package require json; dict get [json::json2dict [lindex $args 0]] name',"
             " '{\"name\": \"Ann\", \"tags\": [1, 2]}')",
             "Ann"},
        Case{"json::write: a document from arguments",
             "SELECT TCL('package require json::write; json::write indented 0\n"
             "  json::write object name [json::write string [lindex $args 0]] age [lindex $args 1]', 'Ann', 42)",
             "{\"name\":\"Ann\",\"age\":42}"},
        Case{"sha256 and md5 as the server computes them",
             "SELECT TCL('package require sha256; sha2::sha256 -hex [lindex $args 0]', 'abc') = SHA2('abc', 256),"
             " TCL('package require md5; string tolower [md5::md5 -hex [lindex $args 0]]', 'abc') = MD5('abc')",
             "1\t1"},
        Case{"json::write with TCL_LONG: an object of six columns, whole",
             "SELECT JSON_VALID(CONVERT(r USING utf8mb4)), LENGTH(r) > 255, JSON_VALUE(CONVERT(r USING utf8mb4), '$.note') FROM"
             " (SELECT TCL_LONG('package require json::write; json::write indented 0\n"
             "  set pairs {}\n"
             "  foreach {key value} $args {lappend pairs $key [json::write string $value]}\n"
             "  json::write object {*}$pairs',"
             " 'name', REPEAT('Ann ', 20), 'street', REPEAT('Main Street ', 6), 'city', 'Zürich', 'country', 'CH',"
             " 'email', 'ann@example.org', 'note', 'the last of six') AS r) x",
             "1\t1\tthe last of six"},
        Case{"catch: a document that does not parse gives the empty value, not an error",
             "SELECT CONCAT('[', TCL('package require json\n"
             "  if {[catch {json::json2dict [lindex $args 0]} d]} {list} else {dict get $d name}', '{\"name\": '), ']')",
             "[]"}));

// Over the binary protocol a script's error comes with the rows, at fetching: the execute succeeds.
// And a script passed as a parameter keeps its backslashes.
TEST(App, PreparedStatementFailsAtFetch) {
  // A plain TEST, so the fixture's setup does not run for it and it must not rely on the table n.
  // The unique_ptr closes the connection even when an ASSERT returns early.
  std::unique_ptr<MYSQL, decltype(&mysql_close)> c(sql::connect(), mysql_close);
  MYSQL_STMT *stmt = mysql_stmt_init(c.get());
  // The first placeholder is the script and the second its argument. Both travel as values, never
  // as SQL literals, so the server strips no backslashes from them.
  const std::string query = "SELECT TCL(?, ?)";
  ASSERT_EQ(mysql_stmt_prepare(stmt, query.data(), query.size()), 0) << mysql_stmt_error(stmt);
  // This script ignores its argument, but each placeholder still needs a value. Success at
  // executing and an error as the value together show that the error came with the rows. Here the
  // text also carries the SQLSTATE, HY000, which the cases above do not have.
  const sql::Fetched failed = sql::execute(c.get(), stmt, {"error {no such customer}", "kiss   miss"});
  EXPECT_TRUE(failed.executed);
  EXPECT_EQ(failed.value, "ERROR 1105 (HY000): no such customer\n    while executing\n\"error {no such customer}\"");
  // The same statement runs again after its failed fetch, now with another script. The C++ literal
  // holds one backslash, so Tcl gets \s+ and turns the three spaces into one; the same characters
  // in an SQL literal would arrive as s+ and eat the letters instead, as a case above shows.
  const sql::Fetched spaces = sql::execute(c.get(), stmt, {"regsub -all {\\s+} [lindex $args 0] { }", "kiss   miss"});
  EXPECT_TRUE(spaces.executed);
  EXPECT_EQ(spaces.value, "kiss miss");
  // The statement belongs to the connection, so it is closed first; c closes the connection when
  // the test returns.
  mysql_stmt_close(stmt);
}

// The guide's JSON object, its script a parameter: a continuation line and all.
TEST(TcllibScripts, AJsonObjectFromAParameter) {
  // This suite's name begins with Tcllib like the instantiation above, so one test filter can pick
  // or leave out everything that needs tcllib.
  std::unique_ptr<MYSQL, decltype(&mysql_close)> c(sql::connect(), mysql_close);
  MYSQL_STMT *json = mysql_stmt_init(c.get());
  // Only the script is a parameter; the keys and values are literals in the query. The result is
  // binary, so CONVERT makes it text.
  const std::string object = "SELECT CONVERT(TCL_LONG(?, 'name', 'Ann', 'city', 'Oslo') USING utf8mb4)";
  ASSERT_EQ(mysql_stmt_prepare(json, object.data(), object.size()), 0) << mysql_stmt_error(json);
  // Tcl reads a backslash at a line's end, with the newline and the indentation after it, as one
  // space, so foreach finds its body on the next line. Without the backslash the command would end
  // there and fail for want of a body. The loop takes the arguments in pairs, name with Ann and
  // then city with Oslo, and quotes each value as JSON before the list is spread into json::write
  // object.
  const sql::Fetched made = sql::execute(c.get(), json, {"package require json::write; json::write indented 0\n"
                                                        "set pairs {}\n"
                                                        "foreach {key value} $args \\\n"
                                                        "    {lappend pairs $key [json::write string $value]}\n"
                                                        "json::write object {*}$pairs"});
  // The keys keep the order of the arguments, and indented 0 keeps the object on one line. A
  // script error would fail here too, since its text would be the value.
  EXPECT_EQ(made.value, "{\"name\":\"Ann\",\"city\":\"Oslo\"}");
  mysql_stmt_close(json);
}

}  // namespace
