// TCL in a real server (run under tools/throwaway-server with tcl_udf.so, noop_udf.so and
// floor_udf.so as plugins). Prints one line per figure: `name value`, seconds unless the name says otherwise.
//   server_bench [--rows N] [--statements N] [--rounds N] [--call-sites N] [--max-connections N]
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "test_support.h"

using namespace std::chrono;

namespace {

using Connection = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
Connection connection() { return Connection(sql::connect(), mysql_close); }

void must(MYSQL *c, const std::string &statements) {
  const std::string out = sql::run(c, statements);
  if (out.rfind("ERROR", 0) == 0) {
    fprintf(stderr, "server_bench: %s\n  in: %.200s\n", out.c_str(), statements.c_str());
    std::exit(1);
  }
}

double timed(MYSQL *c, const std::string &sql) {
  const auto start = steady_clock::now();
  must(c, sql);
  return duration<double>(steady_clock::now() - start).count();
}

long server_rss_kb() { return test_support::proc_status_kb(std::getenv("TCL_UDF_SERVER_PID"), "VmRSS"); }

std::string ten(const std::string &column) {
  std::string out;
  for (int i = 0; i < 10; i++) out += ", " + column;
  return out;
}

// One per-row case: a TCL call (NOOP and TCL_FLOOR take the same arguments) and a stored SQL
// function doing the same.
struct RowCase {
  std::string name;
  std::string tcl;
  std::string stored;
};

// The same call with another function of the same arguments.
std::string with(const std::string &function, const std::string &tcl_call) { return function + tcl_call.substr(3); }

std::vector<RowCase> row_cases() {
  return {
      {"lindex", "TCL('lindex $args 0', c)", "same_lindex(c)"},
      {"toupper", "TCL('string toupper [lindex $args 0]', c)", "same_toupper(c)"},
      {"join10", "TCL('join $args ,'" + ten("c") + ")", "same_join10(c)"},
      {"proc", "TCL('if {[info procs f] eq {}} {proc f s {string toupper $s}}; f [lindex $args 0]', c)", "same_toupper(c)"},
  };
}

}  // namespace

int main(int argc, char **argv) {
  std::map<std::string, long> opt{{"--rows", 1000000}, {"--statements", 10000}, {"--rounds", 3},
                                  {"--call-sites", 100}, {"--max-connections", sysconf(_SC_NPROCESSORS_ONLN)}};
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = std::atol(argv[i + 1]);
  const long rows = opt["--rows"];
  Connection c = connection();

  must(c.get(), "CREATE FUNCTION IF NOT EXISTS NOOP RETURNS STRING SONAME 'noop_udf.so';"
                "CREATE FUNCTION IF NOT EXISTS TCL_FLOOR RETURNS STRING SONAME 'floor_udf.so';"
                "CREATE OR REPLACE TABLE t (i INT PRIMARY KEY, c VARCHAR(32)) ENGINE=InnoDB;"
                "INSERT INTO t SELECT seq, CONCAT('row ', seq, ' some text') FROM seq_1_to_" + std::to_string(rows) + ";"
                "CREATE OR REPLACE FUNCTION same_lindex(s VARCHAR(32)) RETURNS VARCHAR(255) DETERMINISTIC RETURN s;"
                "CREATE OR REPLACE FUNCTION same_toupper(s VARCHAR(32)) RETURNS VARCHAR(255) DETERMINISTIC RETURN UPPER(s);"
                "CREATE OR REPLACE FUNCTION same_join10(s VARCHAR(32)) RETURNS VARCHAR(255) DETERMINISTIC "
                "  RETURN CONCAT_WS(','" + ten("s") + ");"
                "SELECT COUNT(*) FROM t");  // warms the buffer pool

  // Per row: every variant of every case once per round, alternating; the minimum counts.
  std::map<std::string, double> best;
  auto keep = [&](const std::string &name, double seconds) {
    auto it = best.find(name);
    if (it == best.end() || seconds < it->second) best[name] = seconds;
  };
  // TCL_LONG, where the build has it (a baseline may not), on the lightest case.
  const bool has_long = sql::run(c.get(), "SELECT COUNT(*) FROM mysql.func WHERE name = 'TCL_LONG'") == "1";
  for (long round = 0; round < opt["--rounds"]; round++) {
    keep("row/baseline", timed(c.get(), "SELECT SUM(LENGTH(c)) FROM t"));
    if (has_long) keep("row/lindex/TCL_LONG", timed(c.get(), "SELECT SUM(LENGTH(TCL_LONG('lindex $args 0', c))) FROM t"));
    keep("row/UPPER", timed(c.get(), "SELECT SUM(LENGTH(UPPER(c))) FROM t"));
    for (const RowCase &rc : row_cases()) {
      keep("row/" + rc.name + "/TCL", timed(c.get(), "SELECT SUM(LENGTH(" + rc.tcl + ")) FROM t"));
      keep("row/" + rc.name + "/NOOP", timed(c.get(), "SELECT SUM(LENGTH(" + with("NOOP", rc.tcl) + ")) FROM t"));
      keep("row/" + rc.name + "/FLOOR", timed(c.get(), "SELECT SUM(LENGTH(" + with("TCL_FLOOR", rc.tcl) + ")) FROM t"));
      keep("row/" + rc.name + "/stored", timed(c.get(), "SELECT SUM(LENGTH(" + rc.stored + ")) FROM t"));
    }
  }
  for (const auto &[name, seconds] : best) printf("%s %.9g\n", name.c_str(), seconds / static_cast<double>(rows));
  printf("rows %ld\n", rows);

  // Per statement: a new call site (interpreter) each time.
  best.clear();
  const long statements = opt["--statements"];
  // And statements whose script loads a package: Tcl's msgcat, and tcllib's json.
  const std::pair<const char *, const char *> statement_cases[] = {
      {"TCL", "SELECT TCL('expr 1')"},
      {"NOOP", "SELECT NOOP('expr 1')"},
      {"TCL_FLOOR", "SELECT TCL_FLOOR('expr 1')"},
      {"TCL/msgcat", "SELECT TCL('package require msgcat')"},
      {"TCL/json", "SELECT TCL('package require json')"}};
  for (long round = 0; round < opt["--rounds"]; round++) {
    for (const auto &[name, sql] : statement_cases) {
      const long n = std::strchr(name, '/') != nullptr ? std::max(1L, statements / 100) : statements;
      const auto start = steady_clock::now();
      for (long i = 0; i < n; i++) must(c.get(), sql);
      keep(std::string("statement/") + name, duration<double>(steady_clock::now() - start).count() / static_cast<double>(n));
    }
  }
  for (const auto &[name, seconds] : best) printf("%s %.9g\n", name.c_str(), seconds);

  // Concurrency: the lindex query on N connections at once, in rows per second.
  const std::string query = "SELECT SUM(LENGTH(TCL('lindex $args 0', c))) FROM t";
  for (long n = 1;; n = std::min(n * 2, opt["--max-connections"])) {
    std::vector<Connection> clients;
    for (long i = 0; i < n; i++) clients.push_back(connection());
    double fastest = 0;
    for (long round = 0; round < opt["--rounds"]; round++) {
      const auto start = steady_clock::now();
      std::vector<std::thread> threads;
      for (auto &client : clients) threads.emplace_back([&] { must(client.get(), query); });
      for (auto &t : threads) t.join();
      const double seconds = duration<double>(steady_clock::now() - start).count();
      if (round == 0 || seconds < fastest) fastest = seconds;
    }
    printf("concurrency/%ld/rows_per_second %.9g\n", n, static_cast<double>(n * rows) / fastest);
    if (n == opt["--max-connections"]) break;
  }

  // Statements on N connections at once, each a new interpreter: TCL's, and Tcl's own floor's
  // (create, Tcl_Init, delete), in statements per second.
  const long per_connection = std::max(1L, statements / 10);
  for (long n = 1;; n = std::min(n * 2, opt["--max-connections"])) {
    std::vector<Connection> clients;
    for (long i = 0; i < n; i++) clients.push_back(connection());
    for (const char *name : {"TCL", "TCL_FLOOR"}) {
      const std::string sql = std::string("SELECT ") + name + "('expr 1')";
      double fastest = 0;
      for (long round = 0; round < opt["--rounds"]; round++) {
        const auto start = steady_clock::now();
        std::vector<std::thread> threads;
        for (auto &client : clients)
          threads.emplace_back([&] {
            for (long i = 0; i < per_connection; i++) must(client.get(), sql);
          });
        for (auto &t : threads) t.join();
        const double seconds = duration<double>(steady_clock::now() - start).count();
        if (round == 0 || seconds < fastest) fastest = seconds;
      }
      printf("statements/%ld/%s %.9g\n", n, name, static_cast<double>(n * per_connection) / fastest);
    }
    if (n == opt["--max-connections"]) break;
  }

  // Memory: many call sites open at once, each in a statement that waits.
  const long sites = opt["--call-sites"];
  std::vector<Connection> waiting;
  for (long i = 0; i < sites; i++) waiting.push_back(connection());
  std::this_thread::sleep_for(milliseconds(500));
  const long idle = server_rss_kb();
  std::vector<std::thread> threads;
  for (auto &client : waiting) threads.emplace_back([&] { must(client.get(), "SELECT TCL('after 4000; expr 1')"); });
  std::this_thread::sleep_for(milliseconds(2500));
  const long busy = server_rss_kb();
  for (auto &t : threads) t.join();
  printf("memory/call_sites %ld\nmemory/per_call_site_kb %.6g\n", sites, static_cast<double>(busy - idle) / static_cast<double>(sites));
  return 0;
}
