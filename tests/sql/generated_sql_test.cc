// TCL in generated columns and DEFAULT (MariaDB refuses it in STORED columns and CHECK, as it does
// every function that is not deterministic): the server prepares the expression when it opens the table,
// evaluates rows for whichever connection uses the cached table and ends it on whichever thread
// closes the table. Each statement still gets an interpreter of its own, and nothing crashes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "test_support.h"

using namespace std::chrono;

namespace {

using Connection = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
Connection connection() { return Connection(sql::connect(), mysql_close); }

const std::string create_tables =
    "CREATE OR REPLACE TABLE g (i INT PRIMARY KEY, v VARCHAR(255) AS (TCL('incr ::n')) VIRTUAL,"
    "  d VARCHAR(255) DEFAULT (TCL('incr ::n')));"
    "INSERT INTO g (i) VALUES (1), (2), (3)";

struct Step {
  int connection;
  std::string sql;
  std::string expected;  // rows as `mariadb --batch` shows them, or "ERROR <number>: <message>"
};

// Each step on its connection, in order; state never carries into another statement or session.
const std::vector<Step> steps = {
    {0, create_tables, ""},
    {0, "SELECT i, v, d FROM g", "1\t1\t1\n2\t2\t2\n3\t3\t3"},
    {1, "SELECT v FROM g", "1\n2\n3"},
    {0, "SELECT v FROM g", "1\n2\n3"},
    {1, "INSERT INTO g (i) VALUES (4), (5); SELECT v, d FROM g WHERE i > 3", "1\t1\n2\t2"},
    {2, "FLUSH TABLES", ""},
    {0, "SELECT v FROM g", "1\n2\n3\n4\n5"},
    {1, "BEGIN; SELECT v FROM g WHERE i < 3", "1\n2"},
    {2, "FLUSH TABLES", ""},
    {1, "SELECT v FROM g WHERE i < 3; COMMIT", "1\n2"},
    {2, "FLUSH TABLES g", ""},
    {1, "SELECT TCL('info exists ::n')", "0"},
    {2, "SET GLOBAL table_open_cache = 10", ""},
    {2, "CREATE OR REPLACE TABLE e (i INT); DO (SELECT COUNT(*) FROM mysql.user), (SELECT COUNT(*) FROM mysql.db),"
        " (SELECT COUNT(*) FROM mysql.proc), (SELECT COUNT(*) FROM mysql.tables_priv), (SELECT COUNT(*) FROM mysql.servers),"
        " (SELECT COUNT(*) FROM mysql.func), (SELECT COUNT(*) FROM mysql.plugin), (SELECT COUNT(*) FROM mysql.roles_mapping),"
        " (SELECT COUNT(*) FROM mysql.time_zone), (SELECT COUNT(*) FROM mysql.help_topic), (SELECT COUNT(*) FROM e)",
     ""},
    {0, "SELECT v FROM g WHERE i = 5", "1"},
    {1, "SELECT d FROM g WHERE i = 5", "2"},
    {0, "ALTER TABLE g ADD COLUMN w VARCHAR(255) AS (TCL('expr {2 * [lindex $args 0]}', i)) VIRTUAL", ""},
    {1, "SELECT w, v FROM g WHERE i < 3", "2\t1\n4\t2"},
    {0, "INSERT INTO g (i) SELECT i + 10 FROM g; SELECT COUNT(DISTINCT d), MAX(d + 0) FROM g WHERE i > 10", "5\t5"},
    {2, "DROP TABLE g, e; SET GLOBAL table_open_cache = DEFAULT", ""},
    {1, "SELECT TCL('expr 6*7')", "42"},
};

TEST(Generated, OneTableManyConnections) {
  std::vector<Connection> connections;
  for (int i = 0; i < 3; i++) connections.push_back(connection());
  for (const Step &s : steps)
    EXPECT_EQ(sql::run(connections[s.connection].get(), s.sql), s.expected)
        << "connection " << s.connection << ": " << s.sql;
}

// A call site of a cached table keeps its interpreter past its statement. Nothing it left waiting
// (a timer, a file event) runs in a later statement's event loop on the same thread, which may
// be another session's.
struct Leftover {
  const char *column;  // the generated column's script, run by statement 1
  const char *wait;    // statement 2's event loop
};

const Leftover leftovers[] = {
    {"after 100 {close [open fired.txt w]}", "after 300; update"},
    {"after 100 {close [open fired.txt w]}", "after 300 {set ::d 1}; vwait ::d"},
    {"lassign [chan pipe] r w; puts $w x; flush $w; fileevent $r readable {close [open fired.txt w]; fileevent $r readable {}}; set r",
     "after 300; update"},
};

// A failed row fails that row alone: later rows and statements of every session compute again.
// The expression lives with the cached table, and a flag the server kept set would make its
// later rows NULL unevaluated, in reads and in the values INSERT stores.
TEST(Generated, AFailedRowFailsThatRowAlone) {
  Connection c = connection();
  ASSERT_EQ(sql::run(c.get(), "CREATE OR REPLACE TABLE f (qty INT, v VARCHAR(20) AS (TCL('expr {100 / [lindex $args 0]}', qty)) VIRTUAL,"
                              "  d VARCHAR(20) DEFAULT (TCL('expr {100 / [lindex $args 0]}', qty)));"
                              "INSERT INTO f (qty) VALUES (4)"),
            "");
  EXPECT_EQ(sql::run(c.get(), "INSERT INTO f (qty) VALUES (0)").substr(0, 32), "ERROR 1105: divide by zero\n    w");
  EXPECT_EQ(sql::run(c.get(), "INSERT INTO f (qty) VALUES (5); INSERT INTO f (qty, d) VALUES (0, 'x')"), "");
  EXPECT_EQ(sql::run(c.get(), "SELECT qty, v, d FROM f"), "4\t25\t25\n5\t20\t20\n0\tNULL\tx");
  EXPECT_EQ(sql::run("SELECT v FROM f WHERE qty = 5"), "20") << "another session";
  // A row stopped by the statement's timeout, the same.
  EXPECT_EQ(sql::run(c.get(), "CREATE OR REPLACE TABLE s (n INT, v VARCHAR(20) AS (TCL('after [lindex $args 0]; expr 7', n)) VIRTUAL);"
                              "INSERT INTO s (n) VALUES (0)"),
            "");
  sql::run(c.get(), "SET STATEMENT max_statement_time=0.2 FOR SELECT v FROM s WHERE TCL('after 1000; expr 1', n) = 1");
  EXPECT_EQ(sql::run(c.get(), "UPDATE s SET n = 3000; SET STATEMENT max_statement_time=0.5 FOR SELECT v FROM s"),
            "ERROR 1969: Query execution was interrupted (max_statement_time exceeded)");
  EXPECT_EQ(sql::run(c.get(), "UPDATE s SET n = 0; SELECT v FROM s"), "7");
  EXPECT_EQ(sql::run("SELECT v FROM s"), "7") << "another session";
}

TEST(Generated, EventsStayInTheirStatement) {
  Connection c = connection();
  for (const Leftover &l : leftovers) {
    ASSERT_EQ(sql::run(c.get(), "CREATE OR REPLACE TABLE s (i INT, v VARCHAR(255) AS (TCL(" +
                                    test_support::quoted(l.column) + ")) VIRTUAL); INSERT INTO s (i) VALUES (1)"),
              "");
    EXPECT_EQ(sql::run(c.get(), "SELECT LENGTH(v) > 0 FROM s"), "1");
    EXPECT_EQ(sql::run(c.get(), "SELECT TCL(" +
                                    test_support::quoted(std::string(l.wait) +
                                                         "; set e [file exists fired.txt]; file delete fired.txt; set e") +
                                    ")"),
              "0")
        << l.column << " ran in the next statement's " << l.wait;
    EXPECT_EQ(sql::run(c.get(), "SELECT LENGTH(v) > 0 FROM s; DROP TABLE s"), "1");
  }
}

// Sessions move between the pool's threads from one statement to the next (the server runs with
// thread_handling=pool-of-threads and a small pool for this test).
TEST(Pool, ThirtyTwoConnections) {
  ASSERT_EQ(sql::run(create_tables), "");
  constexpr int connections = 32;
  std::vector<Connection> clients;
  for (int i = 0; i < connections; i++) clients.push_back(connection());
  std::vector<std::string> failures(connections);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; c++)
    threads.emplace_back([&, c] {
      for (int round = 0; round < 20; round++) {
        const std::string key = std::to_string(100 + c * 100 + round);
        const std::string got = sql::run(clients[c].get(), "INSERT INTO g (i) VALUES (" + key + ");"
                                                           "SELECT v, d, (SELECT GROUP_CONCAT(v) FROM g WHERE i < 4) FROM g WHERE i = " + key);
        if (got != "1\t1\t1,2,3" && failures[c].empty()) failures[c] = "round " + std::to_string(round) + ": " + got;
      }
    });
  for (auto &t : threads) t.join();
  for (int c = 0; c < connections; c++) EXPECT_EQ(failures[c], "") << "connection " << c;
  EXPECT_EQ(sql::run("SELECT COUNT(*) FROM g; DROP TABLE g"), std::to_string(3 + connections * 20));
}

std::string error_log() {
  std::ifstream log(std::string(std::getenv("TCL_UDF_SERVER_DIR")) + "/error.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

// Run alone: it ends the server. Its tables close on the shutdown thread.
TEST(Shutdown, AfterUseIsClean) {
  Connection other = connection();
  ASSERT_EQ(sql::run(create_tables), "");
  ASSERT_EQ(sql::run(other.get(), "INSERT INTO g (i) VALUES (7); SELECT v, d FROM g WHERE i = 7"), "1\t1");
  EXPECT_EQ(sql::run("SHUTDOWN"), "");
  const pid_t server = static_cast<pid_t>(std::atol(std::getenv("TCL_UDF_SERVER_PID")));
  const auto start = steady_clock::now();
  while (kill(server, 0) == 0 && steady_clock::now() - start < seconds(20)) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_NE(kill(server, 0), 0) << "the server is still up 20 s after SHUTDOWN";
  const std::string log = error_log();
  EXPECT_EQ(log.find("got signal"), std::string::npos) << log;
  EXPECT_EQ(log.find("Tcl_"), std::string::npos) << log;
  EXPECT_NE(log.find("Shutdown complete"), std::string::npos) << log;
}

}  // namespace
