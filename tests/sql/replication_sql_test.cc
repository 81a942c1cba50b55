// Rows that TCL computes on a primary reach a replica as rows, and the replica needs no
// tcl_udf.so. Runs under tests/sql/with-replica.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "client.h"

namespace {

using Connection = std::unique_ptr<MYSQL, decltype(&mysql_close)>;

// The value of the replica's SHOW SLAVE STATUS column `name`, or "".
std::string replica_status(MYSQL *replica, const char *name) {
  if (mysql_query(replica, "SHOW SLAVE STATUS") != 0) return "";
  MYSQL_RES *result = mysql_store_result(replica);
  if (result == nullptr) return "";
  std::string value;
  MYSQL_ROW row = mysql_fetch_row(result);
  const unsigned n = mysql_num_fields(result);
  MYSQL_FIELD *fields = mysql_fetch_fields(result);
  for (unsigned i = 0; row != nullptr && i < n; i++)
    if (std::string(fields[i].name) == name && row[i] != nullptr) value = row[i];
  mysql_free_result(result);
  return value;
}

// Waits (up to 10 s) until the replica's SQL thread has applied everything or stopped on an
// error; returns the error's number, "0" when it applied everything.
std::string replica_applied(MYSQL *primary, MYSQL *replica) {
  const std::string status = sql::run(primary, "SHOW MASTER STATUS");
  const std::string position = status.substr(status.find('\t') + 1, status.find('\t', status.find('\t') + 1) - status.find('\t') - 1);
  for (int i = 0; i < 200; i++) {
    const std::string error = replica_status(replica, "Last_SQL_Errno");
    if (error != "0" && !error.empty()) return error;
    if (replica_status(replica, "Exec_Master_Log_Pos") == position) return "0";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "still applying";
}

TEST(Replication, TclRowsArriveAsRows) {
  Connection primary(sql::connect(), mysql_close);
  Connection replica(sql::connect(std::getenv("TCL_UDF_REPLICA_SOCKET")), mysql_close);

  // A password made for this run only: the replica logs in over loopback TCP.
  std::random_device random;
  const std::string password = "r" + std::to_string(random()) + std::to_string(random());
  ASSERT_EQ(sql::run(primary.get(), "CREATE USER repl@'127.0.0.1' IDENTIFIED BY '" + password + "';"
                                    "GRANT REPLICATION SLAVE ON *.* TO repl@'127.0.0.1'"),
            "");
  const std::string status = sql::run(primary.get(), "SHOW MASTER STATUS");
  const std::string file = status.substr(0, status.find('\t'));
  const std::string position = status.substr(file.size() + 1, status.find('\t', file.size() + 1) - file.size() - 1);
  ASSERT_EQ(sql::run(replica.get(), std::string("CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=") +
                                        std::getenv("TCL_UDF_PRIMARY_PORT") + ", MASTER_USER='repl', MASTER_PASSWORD='" +
                                        password + "', MASTER_LOG_FILE='" + file + "', MASTER_LOG_POS=" + position +
                                        "; START SLAVE"),
            "");

  ASSERT_EQ(sql::run(primary.get(), "CREATE TABLE r (i INT PRIMARY KEY, v VARCHAR(255));"
                                    "INSERT INTO r SELECT seq, TCL('string toupper [lindex $args 0]', CONCAT('row ', seq)) "
                                    "FROM seq_1_to_5;"
                                    "UPDATE r SET v = TCL('string reverse [lindex $args 0]', v) WHERE i = 5"),
            "");
  const std::string expected = "1\tROW 1\n2\tROW 2\n3\tROW 3\n4\tROW 4\n5\t5 WOR";
  EXPECT_EQ(sql::run(primary.get(), "SELECT * FROM r ORDER BY i"), expected);

  std::string replicated;
  for (int i = 0; i < 200 && replicated != expected; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    replicated = sql::run(replica.get(), "SELECT * FROM tcl_test.r ORDER BY i");
  }
  EXPECT_EQ(replicated, expected) << "had the primary logged TCL() as a statement, the replica would have stopped";
  EXPECT_EQ(sql::run(replica.get(), "SELECT TCL('expr 1')"), "ERROR 1305: FUNCTION tcl_test.TCL does not exist");

  // A schema that calls TCL needs the library where it is replayed: the replica without it stops
  // on the statement that makes such a table or view (each skipped here to go on); a trigger or a
  // stored function that calls TCL is made there, and fails only when it runs.
  struct Schema {
    const char *sql;
    const char *error;  // the replica's SQL thread's
  };
  for (const Schema &c : {Schema{"CREATE TABLE gv (q INT, v VARCHAR(20) AS (TCL('expr 1')) VIRTUAL)", "1901"},
                          Schema{"CREATE TABLE gd (q INT, d VARCHAR(20) DEFAULT (TCL('expr 1')))", "1901"},
                          Schema{"CREATE VIEW gw AS SELECT TCL('expr 1') AS x", "1305"},
                          Schema{"CREATE TRIGGER gt BEFORE INSERT ON r FOR EACH ROW SET NEW.v = TCL('expr 1')", "0"},
                          Schema{"CREATE FUNCTION gf() RETURNS TEXT NO SQL RETURN TCL('expr 1')", "0"}}) {
    ASSERT_EQ(sql::run(primary.get(), c.sql), "") << c.sql;
    EXPECT_EQ(replica_applied(primary.get(), replica.get()), c.error) << c.sql;
    if (std::string(c.error) != "0") {
      ASSERT_EQ(sql::run(replica.get(), "SET GLOBAL sql_slave_skip_counter = 1; START SLAVE SQL_THREAD"), "");
    }
  }
  sql::run(replica.get(), "STOP SLAVE");
}

}  // namespace
