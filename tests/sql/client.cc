/*
 * Opens root connections to the test server, sends SQL as text or through a prepared statement,
 * and turns rows and errors into strings a test can compare. A failure to connect or select the
 * database throws, while a failing statement comes back as text starting with "ERROR". The run()
 * overload without a connection opens one for the call, so no session state carries over to the
 * next.
 */
#include "client.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace sql {

MYSQL *connect(const char *socket) {
  static std::once_flag library_ready;
  // mysql_library_init is not thread-safe, and tests may connect from several threads at once.
  std::call_once(library_ready, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL *c = mysql_init(nullptr);
  if (socket == nullptr) socket = std::getenv("MYSQL_UNIX_PORT");
  if (socket == nullptr) throw std::runtime_error("MYSQL_UNIX_PORT is not set: run under tools/throwaway-server");
  // CLIENT_MULTI_STATEMENTS lets run() send several statements in one string.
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
        const unsigned long *lengths = mysql_fetch_lengths(res);
        // The separator precedes a row, also across statements: "SELECT 1; SELECT 2" gives "1\n2".
        if (!out.empty()) out += '\n';
        for (unsigned i = 0; i < columns; i++) {
          if (i > 0) out += '\t';
          // The explicit length keeps zero bytes inside a value.
          out += row[i] != nullptr ? std::string(row[i], lengths[i]) : "NULL";
        }
      }
      mysql_free_result(res);
    } else if (mysql_field_count(c) != 0) {
      // Columns but no stored result mean that reading the rows failed; an INSERT has no columns
      // and adds nothing.
      return failure(c);
    }
    // 0 means another result follows, -1 none, above 0 that the next statement failed, which
    // discards rows gathered so far. Every result must be read before the connection takes another
    // query.
    const int next = mysql_next_result(c);
    if (next > 0) return failure(c);
    if (next < 0) return out;
  }
}

std::string run(const std::string &statements) {
  std::unique_ptr<MYSQL, decltype(&mysql_close)> c(connect(), mysql_close);
  return run(c.get(), statements);
}

Fetched execute(MYSQL *connection, MYSQL_STMT *stmt, const std::vector<std::string> &params) {
  // libmariadb reports an error of fetching on the connection, one of executing on the statement.
  auto error = [](unsigned number, const char *state, const char *message) {
    return "ERROR " + std::to_string(number) + " (" + state + "): " + message;
  };
  std::vector<MYSQL_BIND> binds(params.size());
  // Sized up front because each bind keeps a pointer to its element.
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); i++) {
    lengths[i] = params[i].size();
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char *>(params[i].data());
    binds[i].buffer_length = lengths[i];
    binds[i].length = &lengths[i];
  }
  if (mysql_stmt_bind_param(stmt, binds.data()) != 0 || mysql_stmt_execute(stmt) != 0)
    return {false, error(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt))};
  char out[256];
  unsigned long out_length = 0;
  MYSQL_BIND result = {};
  result.buffer_type = MYSQL_TYPE_STRING;
  result.buffer = out;
  result.buffer_length = sizeof out;
  result.length = &out_length;
  Fetched fetched{true, ""};
  // A fetch that finds no row is nonzero too and takes the error branch; executed stays true.
  if (mysql_stmt_bind_result(stmt, &result) != 0 || mysql_stmt_fetch(stmt) != 0)
    fetched.value = mysql_stmt_errno(stmt) != 0
                        ? error(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt))
                        : error(mysql_errno(connection), mysql_sqlstate(connection), mysql_error(connection));
  else
    fetched.value.assign(out, out_length);
  mysql_stmt_free_result(stmt);
  return fetched;
}

bool is_mysql() {
  // The first call needs a running server; later ones reuse its answer.
  static const bool mysql = run("SELECT VERSION()").find("MariaDB") == std::string::npos;
  return mysql;
}

unsigned long thread_id(MYSQL *c) { return mysql_thread_id(c); }

}  // namespace sql
