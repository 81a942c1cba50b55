// A thin client for the SQL tests: runs statements on the throwaway server whose socket is in
// MYSQL_UNIX_PORT and renders what comes back the way `mariadb --batch` shows it.
#ifndef TCL_UDF_SQL_CLIENT_H
#define TCL_UDF_SQL_CLIENT_H

#include <mysql.h>

#include <ostream>
#include <string>
#include <vector>

namespace sql {

// A connection as root to the test server (the one on `socket`, or in MYSQL_UNIX_PORT), in database
// `tcl_test` (created on first use).
MYSQL *connect(const char *socket = nullptr);

// Runs one or more ';'-separated statements. Returns every result row of every statement, rows
// joined by '\n' and columns by '\t', NULL as "NULL"; or, at the first failing statement,
// "ERROR <number>: <message>".
std::string run(MYSQL *connection, const std::string &statements);

// run() on a connection of its own.
std::string run(const std::string &statements);

// One row of a statement prepared on `connection`, over the binary protocol: whether the execute
// succeeded, and the first column of the first row fetched (bound as a string of up to 256
// bytes), or "ERROR <number> (<sqlstate>): <message>" of the execute or of the fetch.
struct Fetched {
  bool executed;
  std::string value;
};
Fetched execute(MYSQL *connection, MYSQL_STMT *stmt, const std::vector<std::string> &params);

// Whether the test server is MySQL rather than MariaDB, from its version (asked once).
bool is_mysql();

// The connection's thread id, for KILL and the process list.
unsigned long thread_id(MYSQL *connection);

// One case of a table of SQL tests: what it shows, its statements, and what run() gives back.
struct Case {
  const char *what;
  std::string sql;       // one or more statements
  std::string expected;  // rows as `mariadb --batch` shows them, or "ERROR <number>: <message>"
};
inline void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

}  // namespace sql

#endif
