// Nothing a script does takes the server down, and threads that end leave no Tcl memory behind.
// Runs on a server of its own (tools/throwaway-server) with default settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "client.h"
#include "test_support.h"

namespace {

using test_support::quoted;

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

long server_rss_kb() { return test_support::proc_status_kb(std::getenv("TCL_UDF_SERVER_PID"), "VmRSS"); }

struct Case {
  const char *what;
  std::string script;
  std::string expected_first_line;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class Resilience : public testing::TestWithParam<Case> {};

TEST_P(Resilience, ServerStillAnswers) {
  EXPECT_EQ(first_line(sql::run("SELECT TCL(" + quoted(GetParam().script) + ")")), GetParam().expected_first_line);
  EXPECT_EQ(sql::run("SELECT TCL('expr 1+1')"), "2") << "the server no longer answers";
}

std::string brackets(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "list x" + std::string(static_cast<size_t>(depth), ']');
}
std::string evals(int depth) {
  return "set s {list x}; for {set i 0} {$i < " + std::to_string(depth) + "} {incr i} {set s [list eval $s]}; eval $s";
}
const std::string refused = "ERROR 1105: exit is not allowed here: it would stop the database server";
const std::string too_deep = "ERROR 1105: too many nested evaluations (infinite loop?)";

INSTANTIATE_TEST_SUITE_P(
    Scripts, Resilience,
    testing::Values(Case{"exit", "exit", refused}, Case{"exit 3", "exit 3", refused},
                    Case{"exit in a child", "interp create c; c eval exit", refused},
                    Case{"exit hidden in a safe child", "interp create -safe s; interp invokehidden s exit", refused},
                    Case{"exit in a grandchild", "interp create c; c eval {interp create d; d eval exit}", refused},
                    Case{"exit from an event", "after 0 exit; update; expr 1", "1"},
                    Case{"brackets 1000", brackets(1000), too_deep}, Case{"brackets 5000", brackets(5000), too_deep},
                    Case{"brackets 20000", brackets(20000), too_deep}, Case{"eval 400", evals(400), "x"},
                    Case{"eval 990", evals(990), "x"},
                    Case{"proc recursion 900", "proc f n {if {$n > 0} {f [expr {$n-1}]} else {return done}}; f 900", "done"}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

void short_connections(int n) {
  for (int i = 0; i < n; i++) ASSERT_EQ(sql::run("SELECT TCL('expr 1')"), "1");
}

// Waits until the server's connection threads have ended, as they do a moment after disconnecting.
void wait_for_threads_to_end() {
  for (int i = 0; i < 100; i++) {
    // SHOW, not information_schema.GLOBAL_STATUS: MySQL has no such table.
    if (sql::run("SHOW GLOBAL STATUS LIKE 'Threads_connected'") == "Threads_connected\t1")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(ThreadChurn, EndedThreadsLeaveNoTclMemory) {
  ASSERT_EQ(sql::run("SET GLOBAL thread_cache_size = 0"), "");
  short_connections(50);  // warm-up: the server's own caches fill
  wait_for_threads_to_end();
  const long before = server_rss_kb();
  short_connections(300);
  wait_for_threads_to_end();
  const long grown = server_rss_kb() - before;
  EXPECT_LT(grown, 5 * 1024) << "300 ended threads grew the server by " << grown << " KB";
  ASSERT_EQ(sql::run("SET GLOBAL thread_cache_size = DEFAULT"), "");
}

TEST(ThreadChurn, ThreadEndsAfterTheFunctionWasDropped) {
  ASSERT_EQ(sql::run("SET GLOBAL thread_cache_size = 0"), "");
  std::unique_ptr<MYSQL, decltype(&mysql_close)> user(sql::connect(), mysql_close);
  ASSERT_EQ(sql::run(user.get(), "SELECT TCL('after 1; string length abc')"), "3");
  ASSERT_EQ(sql::run("DROP FUNCTION TCL"), "");
  user.reset();  // its thread ends with the library closed
  wait_for_threads_to_end();
  EXPECT_EQ(sql::run("CREATE FUNCTION TCL RETURNS STRING SONAME 'tcl_udf.so'; SELECT TCL('expr 6*7')"), "42");
  ASSERT_EQ(sql::run("SET GLOBAL thread_cache_size = DEFAULT"), "");
}

}  // namespace
