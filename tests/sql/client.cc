/*
 * Opens connections and turns the results of statements into one string that tests can compare.
 * run() sends its whole text at once, which needs the multi-statement flag set in connect(), then
 * walks the results in order. An SQL error replaces the rows gathered so far, while a failed
 * connect throws. Whoever calls connect() must close the connection.
 */
#include "client.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace sql {

MYSQL *connect(const char *socket) {
  static std::once_flag library_ready;
  // mysql_library_init is not thread-safe, so threads that connect at the same time must not each
  // run it.
  std::call_once(library_ready, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL *c = mysql_init(nullptr);
  if (socket == nullptr) socket = std::getenv("MYSQL_UNIX_PORT");
  if (socket == nullptr) throw std::runtime_error("MYSQL_UNIX_PORT is not set: run under tools/throwaway-server");
  if (mysql_real_connect(c, nullptr, "root", nullptr, nullptr, 0, socket, CLIENT_MULTI_STATEMENTS) == nullptr)
    throw std::runtime_error(std::string("cannot connect: ") + mysql_error(c));
  if (mysql_query(c, "CREATE DATABASE IF NOT EXISTS tcl_test") != 0 || mysql_select_db(c, "tcl_test") != 0)
    throw std::runtime_error(std::string("cannot use tcl_test: ") + mysql_error(c));
  return c;
}

namespace {
std::string failure(MYSQL *c) { return "ERROR " + std::to_string(mysql_errno(c)) + ": " + mysql_error(c); }
}  // namespace

std::string run(MYSQL *c, const std::string &statements) {
  std::string out;
  if (mysql_real_query(c, statements.data(), statements.size()) != 0) return failure(c);
  for (;;) {
    if (MYSQL_RES *res = mysql_store_result(c)) {
      const unsigned columns = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // Values may hold zero bytes, so they are copied by length and not up to a terminator.
        const unsigned long *lengths = mysql_fetch_lengths(res);
        if (!out.empty()) out += '\n';
        for (unsigned i = 0; i < columns; i++) {
          if (i > 0) out += '\t';
          out += row[i] != nullptr ? std::string(row[i], lengths[i]) : "NULL";
        }
      }
      mysql_free_result(res);
    } else if (mysql_field_count(c) != 0) {
      // No result set although the statement has columns: fetching it failed. Zero columns just
      // means a statement without rows.
      return failure(c);
    }
    const int next = mysql_next_result(c);
    if (next > 0) return failure(c);
    if (next < 0) return out;
  }
}

std::string run(const std::string &statements) {
  std::unique_ptr<MYSQL, decltype(&mysql_close)> c(connect(), mysql_close);
  return run(c.get(), statements);
}

bool is_mysql() {
  static const bool mysql = run("SELECT VERSION()").find("MariaDB") == std::string::npos;
  return mysql;
}

unsigned long thread_id(MYSQL *c) { return mysql_thread_id(c); }

}  // namespace sql
