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

TEST(Replication, TclRowsArriveAsRows) {
  Connection primary(sql::connect(), mysql_close);
  Connection replica(sql::connect(std::getenv("TCL_UDF_REPLICA_SOCKET")), mysql_close);

  // A password made for this run only: the replica logs in over loopback TCP.
  std::random_device random;
  // A letter and digits only, so the password goes into the quoted SQL literals below without
  // escaping.
  const std::string password = "r" + std::to_string(random()) + std::to_string(random());
  ASSERT_EQ(sql::run(primary.get(), "CREATE USER repl@'127.0.0.1' IDENTIFIED BY '" + password + "';"
                                    "GRANT REPLICATION SLAVE ON *.* TO repl@'127.0.0.1'"),
            "");
  // Read after the account is made and before the table is: the replica starts past CREATE USER
  // and GRANT, but still receives CREATE TABLE and the rows.
  const std::string status = sql::run(primary.get(), "SHOW MASTER STATUS");
  const std::string file = status.substr(0, status.find('\t'));
  // The second tab-separated field: for "f.01\t328\t" the file name has 4 characters, the field
  // starts at 5 and the next tab is at 8, so 8 - 4 - 1 = 3 characters, "328". An answer without a
  // tab makes substr throw.
  const std::string position = status.substr(file.size() + 1, status.find('\t', file.size() + 1) - file.size() - 1);
  ASSERT_EQ(sql::run(replica.get(), std::string("CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=") +
                                        std::getenv("TCL_UDF_PRIMARY_PORT") + ", MASTER_USER='repl', MASTER_PASSWORD='" +
                                        password + "', MASTER_LOG_FILE='" + file + "', MASTER_LOG_POS=" + position +
                                        "; START SLAVE"),
            "");

  // Both kinds of row change use TCL: the INSERT makes "ROW 5" of "row 5", then the UPDATE turns
  // that row alone into "5 WOR".
  ASSERT_EQ(sql::run(primary.get(), "CREATE TABLE r (i INT PRIMARY KEY, v VARCHAR(255));"
                                    "INSERT INTO r SELECT seq, TCL('string toupper [lindex $args 0]', CONCAT('row ', seq)) "
                                    "FROM seq_1_to_5;"
                                    "UPDATE r SET v = TCL('string reverse [lindex $args 0]', v) WHERE i = 5"),
            "");
  const std::string expected = "1\tROW 1\n2\tROW 2\n3\tROW 3\n4\tROW 4\n5\t5 WOR";
  EXPECT_EQ(sql::run(primary.get(), "SELECT * FROM r ORDER BY i"), expected);

  std::string replicated;
  // Up to 200 tries with 50 ms before each. An error while the table is not there yet, or rows
  // from before the UPDATE, differ from the expected text and just lead to another try.
  for (int i = 0; i < 200 && replicated != expected; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    replicated = sql::run(replica.get(), "SELECT * FROM tcl_test.r ORDER BY i");
  }
  EXPECT_EQ(replicated, expected) << "had the primary logged TCL() as a statement, the replica would have stopped";
  // Shows that the replica could not have computed the values itself.
  EXPECT_EQ(sql::run(replica.get(), "SELECT TCL('expr 1')"), "ERROR 1305: FUNCTION tcl_test.TCL does not exist");
  sql::run(replica.get(), "STOP SLAVE");
}

}  // namespace
