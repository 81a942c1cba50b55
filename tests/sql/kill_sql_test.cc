// A running script stops when the server asks it to: KILL QUERY, KILL, the statement timeout
// (MariaDB's max_statement_time, MySQL's max_execution_time) and a shutdown. Every wait here is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"

using namespace std::chrono;

namespace {

using Connection = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
Connection connection() { return Connection(sql::connect(), mysql_close); }

// `text` as an SQL string literal.
std::string literal(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : c == '\\' ? std::string("\\\\") : std::string(1, c);
  return quoted + "'";
}

// The id of the thread that runs the statement `sql` now, or "".
std::string thread_of(const std::string &sql) {
  return sql::run("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = " + literal(sql));
}

// Waits (up to 10 s) until the statement `sql` shows in the process list; returns its id.
std::string running(const std::string &sql) {
  for (int i = 0; i < 200; i++) {
    const std::string id = thread_of(sql);
    if (!id.empty()) return id;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return "";
}

struct Stopped {
  std::string answer;
  double seconds;  // from the kill to the answer
  steady_clock::time_point killed_at;
};

// Runs `sql` on `victim`, then `kill_sql` with the statement's id appended.
Stopped run_and_kill(MYSQL *victim, const std::string &sql, const std::string &kill_sql) {
  auto answer = std::async(std::launch::async, [&] { return sql::run(victim, sql); });
  const std::string id = running(sql);
  std::this_thread::sleep_for(milliseconds(300));
  const auto killed_at = steady_clock::now();
  EXPECT_EQ(sql::run(kill_sql + id), "");
  if (answer.wait_for(seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << sql << " still runs 10 s after " << kill_sql;
    std::quick_exit(1);  // the thread cannot be joined; the throwaway server goes with us
  }
  return {answer.get(), duration<double>(steady_clock::now() - killed_at).count(), killed_at};
}

// The same on a connection of its own.
Stopped run_and_kill(const std::string &sql, const std::string &kill_sql) {
  Connection victim = connection();
  return run_and_kill(victim.get(), sql, kill_sql);
}

class KillQuery : public testing::TestWithParam<const char *> {};

// KILL QUERY stops `script` within a second, with the server's error.
void kill_query_stops(const char *script) {
  const Stopped s = run_and_kill(std::string("SELECT TCL('") + script + "')", "KILL QUERY ");
  EXPECT_EQ(s.answer, "ERROR 1317: Query execution was interrupted");
  EXPECT_LT(s.seconds, 1.0);
  EXPECT_EQ(sql::run("SELECT TCL('expr 1+1')"), "2");
}

TEST_P(KillQuery, StopsWithinASecond) { kill_query_stops(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scripts, KillQuery,
                         testing::Values("while 1 {}", "proc spin {} {while 1 {incr i}}; spin", "after 60000",
                                         "vwait forever", "interp create c; c eval {while 1 {}}"));

// Commands of tens of milliseconds each, at the top level and in a child.
const char *const heavy_commands[] = {
    "while 1 {string repeat a 3000000}",
    "set s [string repeat {abc def } 1000000]; while 1 {regsub -all a $s b x}",
    "interp create c; c eval {while 1 {string repeat a 3000000}}",
    "interp create c; c eval {set s [string repeat {abc def } 1000000]; while 1 {regsub -all a $s b x}}",
};
INSTANTIATE_TEST_SUITE_P(HeavyCommands, KillQuery, testing::ValuesIn(heavy_commands));

// Matches in a loop of Tcl's own, one call each: 15 s and 4 s alone here.
const char *const regexp_loops[] = {
    "set s [string repeat a 100000000]; regexp -all a $s",
    "lsearch -all -regexp [lrepeat 30000000 ab] {a|c}",
    // Backtracking inside one match: 23 s alone.
    "regexp {^(?:(a*)\\\\1)*$} [string repeat a 27]",
};
INSTANTIATE_TEST_SUITE_P(RegexpLoops, KillQuery, testing::ValuesIn(regexp_loops));

// Whatever a script does to a child's limits or with the child's stop, the kill stands.
const char *const child_limits[] = {
    "interp create c; interp limit c time -granularity 2000000000; c eval {while 1 {}}",
    "interp create c; interp limit c time -seconds {}; c eval {while 1 {}}",
    "interp create c; interp limit c time -seconds [clock seconds] "
    "-command {interp limit c time -seconds [expr {[clock seconds] + 3600}]}; c eval {while 1 {}}",
    "interp create c; catch {c eval {while 1 {}}} r; set r",
};
INSTANTIATE_TEST_SUITE_P(ChildLimits, KillQuery, testing::ValuesIn(child_limits));

// A kill during the last command, one long C call that Tcl cannot interrupt, still stands.
TEST(KillQuery, StandsWhenItComesDuringALastLongCommand) {
  const Stopped s = run_and_kill("SELECT TCL('string length [binary format a2000000000 x]')", "KILL QUERY ");
  EXPECT_EQ(s.answer, "ERROR 1317: Query execution was interrupted");
}

// A script's own time limit on a child still works: the next second's start stops it.
TEST(ScriptLimit, StopsTheChildAsInTclsh) {
  const auto start = steady_clock::now();
  EXPECT_EQ(sql::run("SELECT TCL('interp create c; interp limit c time -seconds [expr {[clock seconds] + 1}]; "
                     "catch {c eval {while 1 {}}} r; set r')"),
            "time limit exceeded");
  EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 1.5);
}

class Kill : public testing::TestWithParam<const char *> {};

// The client sees the connection close; MySQL's statement history (which MariaDB does not keep by
// default) shows the error the statement ended with: MySQL's own for a killed connection is 1317.
void kill_ends_connection_and_thread(const char *script) {
  const std::string sql = std::string("SELECT TCL('") + script + "')";
  if (sql::is_mysql())
    sql::run("UPDATE performance_schema.setup_consumers SET ENABLED = 'YES' WHERE NAME = 'events_statements_history_long'");
  const Stopped s = run_and_kill(sql, "KILL ");
  EXPECT_EQ(s.answer.substr(0, 10), "ERROR 2013") << s.answer;  // the server closed the connection
  while (!thread_of(sql).empty() && steady_clock::now() - s.killed_at < seconds(2))
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_LT(duration<double>(steady_clock::now() - s.killed_at).count(), 1.0) << "the killed thread still runs";
  if (sql::is_mysql()) {
    EXPECT_EQ(sql::run("SELECT CONCAT(MYSQL_ERRNO, ' ', MESSAGE_TEXT) FROM performance_schema.events_statements_history_long "
                       "WHERE SQL_TEXT = " + literal(sql) + " ORDER BY EVENT_ID DESC LIMIT 1"),
              "1317 Query execution was interrupted");
  }
  EXPECT_EQ(sql::run("SELECT TCL('expr 1+1')"), "2");
}

TEST_P(Kill, KillsTheConnectionAndItsThread) { kill_ends_connection_and_thread(GetParam()); }

struct Timed {
  std::string sql;
  std::string error;
};

// `select` under the host's statement timeout of one second, and the error that ends it.
Timed within_a_second(const std::string &select) {
  if (sql::is_mysql())
    return {"SET max_execution_time = 1000; " + select,
            "ERROR 3024: Query execution was interrupted, maximum statement execution time exceeded"};
  return {"SET STATEMENT max_statement_time=1 FOR " + select,
          "ERROR 1969: Query execution was interrupted (max_statement_time exceeded)"};
}

INSTANTIATE_TEST_SUITE_P(Scripts, Kill, testing::Values("while 1 {}"));
INSTANTIATE_TEST_SUITE_P(HeavyCommands, Kill, testing::ValuesIn(heavy_commands));
INSTANTIATE_TEST_SUITE_P(RegexpLoops, Kill, testing::ValuesIn(regexp_loops));
INSTANTIATE_TEST_SUITE_P(ChildLimits, Kill, testing::ValuesIn(child_limits));

class StatementTimeout : public testing::TestWithParam<const char *> {};

// A timeout of one second: the error comes within a second of it.
void timeout_stops(const char *script) {
  const Timed timed = within_a_second(std::string("SELECT TCL('") + script + "')");
  const auto start = steady_clock::now();
  EXPECT_EQ(sql::run(timed.sql), timed.error);
  EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 2.0);
}

TEST_P(StatementTimeout, StopsWithinASecond) { timeout_stops(GetParam()); }

INSTANTIATE_TEST_SUITE_P(HeavyCommands, StatementTimeout, testing::ValuesIn(heavy_commands));
INSTANTIATE_TEST_SUITE_P(RegexpLoops, StatementTimeout, testing::ValuesIn(regexp_loops));
INSTANTIATE_TEST_SUITE_P(ChildLimits, StatementTimeout, testing::ValuesIn(child_limits));

// 200,000 objects, deleted with their class in the row or with the interpreter after the kill:
// one call each that no kill reaches (14 s and 23 s before our Tcl took them out in one pass).
const char *const teardowns[] = {
    "oo::class create C; for {set i 0} {$i < 200000} {incr i} {C new}; while 1 {}",
    "for {set i 0} {$i < 200000} {incr i} {oo::object new}; while 1 {}",
    "oo::class create C; for {set i 0} {$i < 200000} {incr i} {C new}; C destroy; while 1 {}",
};
INSTANTIATE_TEST_SUITE_P(Teardowns, KillQuery, testing::ValuesIn(teardowns));
INSTANTIATE_TEST_SUITE_P(Teardowns, StatementTimeout, testing::ValuesIn(teardowns));

// Single C calls where no look between commands comes: Tcl's big integers (this one 50 s here
// unguarded), its glob matchers of text and of byte arrays (twenty stars: forever), its
// comparison of strings (a search of 400,000 characters in 4,000,000: 45 s) and its reading of
// split characters (3,000 past ASCII after 10,000,000 ASCII ones, which are read once: minutes),
// and its sorts; our Tcl stops each within a kill, and nothing is left behind: the later sessions
// that the killed statement's thread serves (the thread cache) wait in the event loop as before.
class OneCallKilled : public testing::TestWithParam<const char *> {};
TEST_P(OneCallKilled, ByKillQueryWithinASecond) { kill_query_stops(GetParam()); }
TEST_P(OneCallKilled, ByKillWithItsThread) { kill_ends_connection_and_thread(GetParam()); }
TEST_P(OneCallKilled, ByTheStatementTimeout) {
  timeout_stops(GetParam());
  for (int session = 0; session < 3; session++) {
    std::this_thread::sleep_for(milliseconds(200));  // the thread goes back to the cache
    EXPECT_EQ(sql::run("SELECT TCL('after 1 {set ::x 1}; vwait ::x; set ::x')"), "1") << "session " << session;
  }
}
INSTANTIATE_TEST_SUITE_P(Bignums, OneCallKilled, testing::Values("string length [expr {2**1000000}]"));
INSTANTIATE_TEST_SUITE_P(Searches, OneCallKilled,
                         testing::Values("string match [string repeat *a 20]b [string repeat a 60]",
                                         "proc match {p s} {string match $p $s}; "
                                         "match [binary format a* [string repeat *a 20]b] [binary format a* [string repeat a 60]]",
                                         "proc first {k h} {string first $k $h}; "
                                         "first [string repeat a 400000]b [string repeat a 4000000]",
                                         "string first [string repeat a 400000]b [string repeat a 4000000]",
                                         "string last [string repeat a 400000]b [string repeat a 4000000] end",
                                         "set c [string repeat a 10000000]; for {set i 256} {$i < 3256} {incr i} "
                                         "{append c [format %c $i]}; split [string repeat b 3000000] $c"));
// A dict of 65,536 keys that share Tcl's string hash ("aj" and "ba" hash alike): 12 s.
INSTANTIATE_TEST_SUITE_P(Hashes, OneCallKilled,
                         testing::Values("set k {{}}; for {set b 0} {$b < 16} {incr b} {set n {}; "
                                         "foreach x $k {lappend n ${x}aj ${x}ba}; set k $n}; "
                                         "set l {}; foreach x $k {lappend l $x 1}; dict create {*}$l"));
// A case conversion of a gigabyte (5 s).
INSTANTIATE_TEST_SUITE_P(CaseConversions, OneCallKilled,
                         testing::Values("string toupper [string repeat abcdefgh 125000000]"));
// A list of 200,000,000 numbers scanned from bytes (3 s, growing to 1.7 GB).
INSTANTIATE_TEST_SUITE_P(BinaryScans, OneCallKilled,
                         testing::Values("set b [binary format x200000000]; binary scan $b c* v; llength $v"));
// Sorts of equal long strings, which compare all the way each time (a minute, the first alone).
INSTANTIATE_TEST_SUITE_P(Sorts, OneCallKilled,
                         testing::Values("lsort -dictionary [lrepeat 200000 [string repeat a 10000]]",
                                         "lsort -nocase [lrepeat 200000 [string repeat a 10000]]",
                                         "lsort [lrepeat 200000 [string repeat a 1000000]]"));

TEST(StatementTime, EndsWithTheTimeoutError) {
  const Timed timed = within_a_second("SELECT TCL('while 1 {}')");
  const auto start = steady_clock::now();
  EXPECT_EQ(sql::run(timed.sql), timed.error);
  EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 3.0);
  EXPECT_EQ(sql::run("SELECT TCL('expr 1+1')"), "2");
}

TEST(StatementTime, OverRowsOfATable) {
  const Timed timed = within_a_second(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) SELECT TCL('after 400') FROM n");
  EXPECT_EQ(sql::run(timed.sql), timed.error);
}

TEST(StatementTime, HintOnMySql) {
  if (!sql::is_mysql()) GTEST_SKIP() << "MySQL's optimizer hint";
  EXPECT_EQ(sql::run("SELECT /*+ MAX_EXECUTION_TIME(1000) */ TCL('while 1 {}')"),
            "ERROR 3024: Query execution was interrupted, maximum statement execution time exceeded");
}

// Scripts that wait in channel I/O or for a program they started.
const char *const waiting_scripts[] = {
    "set srv [socket -server {apply {{c a p} {set ::keep $c}}} -myaddr 127.0.0.1 0]; "
    "set s [socket 127.0.0.1 [lindex [fconfigure $srv -sockname] 2]]; update; gets $s",
    "exec sleep 7.25",
    "set f [open \"|sleep 7.25\"]; read $f",
    "set f [open \"|sleep 7.25\"]; close $f",
};

pid_t server_pid() { return static_cast<pid_t>(std::atol(std::getenv("TCL_UDF_SERVER_PID"))); }

// The server's child processes, each as its command name and state ("sleep Z").
std::vector<std::string> server_children() {
  std::vector<std::string> children;
  DIR *proc = opendir("/proc");
  for (dirent *e = readdir(proc); e != nullptr; e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == server_pid())
      children.push_back(line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1) + " " + state);
  }
  closedir(proc);
  return children;
}

// Waits (up to 2 s) until the server has no child left; returns those still there.
std::vector<std::string> children_after_a_while() {
  std::vector<std::string> left = server_children();
  for (int i = 0; i < 40 && !left.empty(); i++) {
    std::this_thread::sleep_for(milliseconds(50));
    left = server_children();
  }
  return left;
}

class Waiting : public testing::TestWithParam<const char *> {};

TEST_P(Waiting, KillQueryEndsTheWaitAndTheProgram) {
  const Stopped s = run_and_kill(std::string("SELECT TCL('") + GetParam() + "')", "KILL QUERY ");
  EXPECT_EQ(s.answer, "ERROR 1317: Query execution was interrupted");
  EXPECT_LT(s.seconds, 2.0);
  EXPECT_EQ(children_after_a_while(), std::vector<std::string>{});
  EXPECT_EQ(sql::run("SELECT TCL('expr 1+1')"), "2");
}

TEST_P(Waiting, KillEndsTheWaitTheThreadAndTheProgram) {
  const std::string sql = std::string("SELECT TCL('") + GetParam() + "')";
  const Stopped s = run_and_kill(sql, "KILL ");
  EXPECT_EQ(s.answer.substr(0, 10), "ERROR 2013") << s.answer;
  while (!thread_of(sql).empty() && steady_clock::now() - s.killed_at < seconds(3))
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_LT(duration<double>(steady_clock::now() - s.killed_at).count(), 2.0) << "the killed thread still runs";
  EXPECT_EQ(children_after_a_while(), std::vector<std::string>{});
}

TEST_P(Waiting, TheStatementTimeoutEndsTheWaitAndTheProgram) {
  const Timed timed = within_a_second(std::string("SELECT TCL('") + GetParam() + "')");
  const auto start = steady_clock::now();
  Connection victim = connection();
  auto answer = std::async(std::launch::async, [&] { return sql::run(victim.get(), timed.sql); });
  if (answer.wait_for(seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << timed.sql << " still runs after 10 s";
    std::quick_exit(1);
  }
  EXPECT_EQ(answer.get(), timed.error);
  EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 2.5);
  EXPECT_EQ(children_after_a_while(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Scripts, Waiting, testing::ValuesIn(waiting_scripts));

// A stop belongs to its statement. A kill during the statement's end, here while the close of a
// pipeline the script left open waits for its program, ends that wait at once; the client then
// gets the row's value, which the server sent before its end. No later statement starts stopped:
// not the killed session's, nor another's that the same server thread serves (the thread pool).
TEST(StatementEnd, KilledWhileClosingAPipelineStopsNoLaterStatement) {
  Connection victim = connection();
  Connection other = connection();
  for (int i = 0; i < 20; i++) {
    const Stopped s = run_and_kill(victim.get(), "SELECT TCL('set f [open \"|sleep 3\"]; set x done')", "KILL QUERY ");
    EXPECT_TRUE(s.answer == "done" || s.answer == "ERROR 1317: Query execution was interrupted") << s.answer;
    EXPECT_LT(s.seconds, 1.0);
    for (MYSQL *session : {victim.get(), other.get()}) {
      EXPECT_EQ(sql::run(session, "SELECT TCL('string length [expr {3**40000}]')"), "19085");
      EXPECT_EQ(sql::run(session, "SELECT TCL('expr {(3**200000) % 1000007}')"), "128697");
      EXPECT_EQ(sql::run(session, "SELECT TCL('string first b [string repeat a 50000000]')"), "-1");
    }
  }
  EXPECT_EQ(children_after_a_while(), std::vector<std::string>{});
}

// Tcl puts the next channel made into an emptied standard slot, which the thread holds on to.
TEST(Leftovers, ANewStandardChannelClosesWithTheStatement) {
  const std::string port = sql::run(
      "SELECT TCL('close stdin; set srv [socket -server {apply {{c a p} {}}} -myaddr 127.0.0.1 0]; "
      "lindex [fconfigure $srv -sockname] 2')");
  ASSERT_GT(std::atoi(port.c_str()), 0) << port;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << "the listening socket outlived its statement";
  close(s);
  EXPECT_EQ(sql::run("SELECT TCL('expr 1+1')"), "2");
}

TEST(Leftovers, ABackgroundProgramLeavesNoZombie) {
  EXPECT_EQ(sql::run("SELECT TCL('exec true &; after 300; expr 1')"), "1");
  EXPECT_EQ(server_children(), std::vector<std::string>{});
}

// Run alone: it ends the server.
TEST(ShutdownWaiting, FinishesWhileAScriptWaitsOnASocket) {
  const std::string sql = std::string("SELECT TCL('") + waiting_scripts[0] + "')";
  Connection victim = connection();
  auto answer = std::async(std::launch::async, [&] { return sql::run(victim.get(), sql); });
  ASSERT_NE(running(sql), "");
  const auto start = steady_clock::now();
  EXPECT_EQ(sql::run("SHUTDOWN"), "");
  while (kill(server_pid(), 0) == 0 && steady_clock::now() - start < seconds(10))
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_NE(kill(server_pid(), 0), 0) << "the server is still up 10 s after SHUTDOWN";
  EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 5.0);
  if (answer.wait_for(seconds(5)) != std::future_status::ready) std::quick_exit(1);
}

// Shuts the server down while `script` runs: the server is gone within 5 s, and MySQL's client
// gets the statement's error (MariaDB closes the connection first, 2013).
void shut_down_while(const std::string &script) {
  const bool mysql = sql::is_mysql();  // asked while the server is up
  const std::string sql = "SELECT TCL('" + script + "')";
  Connection victim = connection();
  auto answer = std::async(std::launch::async, [&] { return sql::run(victim.get(), sql); });
  ASSERT_NE(running(sql), "");
  const auto start = steady_clock::now();
  EXPECT_EQ(sql::run("SHUTDOWN"), "");
  const pid_t server = static_cast<pid_t>(std::atol(std::getenv("TCL_UDF_SERVER_PID")));
  while (kill(server, 0) == 0 && steady_clock::now() - start < seconds(10)) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_NE(kill(server, 0), 0) << "the server is still up 10 s after SHUTDOWN";
  EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 5.0);
  if (answer.wait_for(seconds(5)) != std::future_status::ready) std::quick_exit(1);
  if (mysql) {
    EXPECT_EQ(answer.get(), "ERROR 1053: Server shutdown in progress");
  }
}

// Run alone: it ends the server.
TEST(Shutdown, FinishesWhileAScriptSpins) { shut_down_while("while 1 {}"); }

// Each run alone: it ends the server. One long C call of Tcl's (51 s alone; forever).
TEST(ShutdownComputing, FinishesWhileABignumTurnsIntoText) { shut_down_while("string length [expr {2**1000000}]"); }
TEST(ShutdownComputing, FinishesWhileAGlobBacktracks) {
  shut_down_while("string match [string repeat *a 20]b [string repeat a 60]");
}

}  // namespace
