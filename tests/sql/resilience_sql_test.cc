// Nothing a script does takes the server down, and threads that end leave no Tcl memory behind.
// Runs on a server of its own (tools/throwaway-server) with default settings.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "client.h"
#include "test_support.h"

namespace {

using test_support::quoted;

// Sends scripts that would stop or exhaust the server through TCL(), then asks for a simple sum to
// see that it still answers. Two suites are tables of scripts with the first line each must give.
// The second of them holds one connection open, because the state it checks afterwards belongs to
// the server thread that ran the script. The ThreadChurn tests then end many connections, watch
// the server's memory and drop the function under a live thread. They set the global
// thread_cache_size and wait until no other client is connected, so nothing else may use the
// server meanwhile.
std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

// Measures the server process, not this test, hence the PID from the environment, which has to be
// set.
long server_rss_kb() { return test_support::proc_status_kb(std::getenv("TCL_UDF_SERVER_PID"), "VmRSS"); }

// Only the first line is compared, since a Tcl error brings its trace on the lines below it.
struct Case {
  const char *what;
  std::string script;
  std::string expected_first_line;
};
// GoogleTest finds this by argument-dependent lookup and shows the words instead of the struct's
// bytes, so it has to stay in the namespace of Case.
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class Resilience : public testing::TestWithParam<Case> {};

TEST_P(Resilience, ServerStillAnswers) {
  // quoted() escapes quotes and backslashes, so the script reaches Tcl as it is written in the
  // table.
  EXPECT_EQ(first_line(sql::run("SELECT TCL(" + quoted(GetParam().script) + ")")), GetParam().expected_first_line);
  EXPECT_EQ(sql::run("SELECT TCL('expr 1+1')"), "2") << "the server no longer answers";
}

// Each bracket is one more command substitution inside the last: brackets(2) gives [[list x]].
std::string brackets(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "list x" + std::string(static_cast<size_t>(depth), ']');
}
// Wraps the script in one more eval per turn: evals(2) builds eval {eval {list x}} and evaluates
// that.
std::string evals(int depth) {
  return "set s {list x}; for {set i 0} {$i < " + std::to_string(depth) + "} {incr i} {set s [list eval $s]}; eval $s";
}
const std::string refused = "ERROR 1105: exit is not allowed here: it would stop the database server";
const std::string too_deep = "ERROR 1105: too many nested evaluations (infinite loop?)";

// The depths lie on both sides of Tcl's default limit of 1000 nested evaluations: 990 evals and
// 900 procedure calls still answer, 1000 brackets do not. An exit run by update fails as a
// background error, so that script goes on to its expr and gives 1. The split case decodes to the
// bytes a , NUL b , and cuts at the NUL, which leaves the two elements "a," and "b,".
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
                    Case{"proc recursion 900", "proc f n {if {$n > 0} {f [expr {$n-1}]} else {return done}}; f 900", "done"},
                    // Tcl's own split on it would corrupt the thread's heap and abort the server.
                    Case{"split on a raw NUL",
                         "proc raw h {encoding convertfrom identity [binary decode hex $h]}; split [raw 612c00622c] [raw 00]",
                         "a, b,"},
                    // Unrefused, compiling it would hold the row for seconds past any kill.
                    Case{"a regular expression that would take seconds to compile",
                         "regexp [string repeat (a) 2000] x",
                         "ERROR 1105: couldn't compile regular expression pattern: a pattern that would take over a "
                         "second to compile, or with more than 1400 subexpression nodes, is not allowed here: a kill "
                         "cannot interrupt the compiling"}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

// A row that nests deeper than Tcl's stack holds fails in Tcl's error and leaves nothing behind:
// its connection, and the later sessions its thread serves one after another (the thread cache),
// wait in the event loop as before.
class TooDeep : public testing::TestWithParam<Case> {};

const std::string vwait = "SELECT TCL('after 1 {set ::x 1}; vwait ::x; set ::x')";

TEST_P(TooDeep, FailsAndTheThreadWaitsAsBefore) {
  {
    std::unique_ptr<MYSQL, decltype(&mysql_close)> user(sql::connect(), mysql_close);
    EXPECT_EQ(first_line(sql::run(user.get(), "SELECT TCL(" + quoted(GetParam().script) + ")")),
              GetParam().expected_first_line);
    EXPECT_EQ(sql::run(user.get(), "SELECT TCL('expr 6*7'), TCL('list [info exists n] [set n 1]')"), "42\t0 1");
    EXPECT_EQ(sql::run(user.get(), vwait), "1");
  }
  for (int session = 0; session < 3; session++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the thread goes back to the cache
    EXPECT_EQ(sql::run(vwait), "1") << "session " << session;
  }
}

const std::string exhausted = "ERROR 1105: script nests too deeply: the stack for Tcl is exhausted";
// Tcl builds the 6,000,000 brackets itself, so the statement stays short. The braces around each
// bracket keep Tcl from reading it as a command while it does so.
const std::string built_brackets = "[string repeat {[} 6000000]list x[string repeat {]} 6000000]";

INSTANTIATE_TEST_SUITE_P(
    Scripts, TooDeep,
    testing::Values(
        Case{"literal brackets", brackets(100000), exhausted},
        Case{"brackets built by eval", "eval \"" + built_brackets + "\"", exhausted},
        Case{"brackets in a child's subst", "interp create c; c eval {subst \"" + built_brackets + "\"}", exhausted},
        Case{"recursion through lsort -command",
             "interp recursionlimit {} 100000000; proc f n {lsort -command [list g $n] {1 2}};"
             " proc g {n a b} {f [incr n]; return 0}; f 0",
             exhausted},
        Case{"recursion that goes deepest in libc",
             "interp recursionlimit {} 100000000; proc f n {lsort -command [list g $n] {1 2}};"
             " proc g {n a b} {catch {close [socket localhost 1]}; f [incr n]; return 0}; f 0",
             exhausted}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

// Forty deep statements leave the server at most 100 MB larger, where each abandoned row kept
// some 18 MB.
TEST(TooDeep, FortyStatementsLeaveNoMemoryBehind) {
  std::unique_ptr<MYSQL, decltype(&mysql_close)> user(sql::connect(), mysql_close);
  EXPECT_EQ(first_line(sql::run(user.get(), "SELECT TCL(" + quoted(brackets(20000)) + ")")), too_deep);
  const long before = server_rss_kb();
  for (int i = 0; i < 40; i++)
    EXPECT_EQ(first_line(sql::run(user.get(), "SELECT TCL(" + quoted(brackets(100000)) + ")")), exhausted);
  const long grown_mb = (server_rss_kb() - before) / 1024;
  EXPECT_LE(grown_mb, 100) << "MB kept after forty deep statements";
}

// A row that makes Tcl panic ends in an error; the server, the connection (on whose thread the
// event loop works again once the statement has ended) and other connections carry on. It takes
// gigabytes: on this machine's server only.
TEST(Abandons, ThePanickedRowOnly) {
  const char *server = std::getenv("TCL_UDF_SERVER");
  if (server == nullptr || std::string(server) != "mariadb-10.11") GTEST_SKIP() << "gigabytes: on one server only";
  std::unique_ptr<MYSQL, decltype(&mysql_close)> user(sql::connect(), mysql_close);
  EXPECT_EQ(first_line(sql::run(user.get(), "SELECT TCL('set s [string repeat x 1100000000]; append s $s; "
                                            "string length $s')")),
            "ERROR 1105: Tcl panicked: max size for a Tcl value (2147483647 bytes) exceeded");
  EXPECT_EQ(sql::run(user.get(), "SELECT TCL('expr 6*7'), TCL('list [info exists n] [set n 1]')"), "42\t0 1");
  EXPECT_EQ(sql::run(user.get(), "SELECT TCL('after 1 {set ::x 1}; vwait ::x; set ::x')"), "1");
  EXPECT_EQ(sql::run("SELECT TCL('expr 1+1')"), "2") << "another connection";
}

// The server's data bounded (RLIMIT_DATA) to what it holds now and 1,500 MB more, while this
// lives: the bound kb, in kB.
struct DataBound {
  const pid_t pid = static_cast<pid_t>(std::atol(std::getenv("TCL_UDF_SERVER_PID")));
  rlimit unbounded{};
  long kb = test_support::proc_status_kb(std::to_string(pid), "VmData") + 1500 * 1024;
  bool set = false;
  DataBound() {
    if (prlimit(pid, RLIMIT_DATA, nullptr, &unbounded) != 0) return;
    const rlimit bound{static_cast<rlim_t>(kb) * 1024, unbounded.rlim_max};
    set = prlimit(pid, RLIMIT_DATA, &bound, nullptr) == 0;
  }
  ~DataBound() {
    if (set) prlimit(pid, RLIMIT_DATA, &unbounded, nullptr);
  }
  DataBound(const DataBound &) = delete;
  DataBound &operator=(const DataBound &) = delete;
};

// Under a bound on the server's memory, as README advises (here RLIMIT_DATA), a statement that
// finds memory exhausted fails with an error and the server lives. One session holds all but 6 MB
// of the bound; another's statements, each on a new server thread (--thread-cache-size=0) that
// cannot have the stack Tcl runs on, fail (or, where the stack fits, give Tcl's own answer) and
// never run Tcl on the server's thread stack; once the first session has ended, new threads run
// Tcl again.
TEST(OutOfMemory, StatementsFailAndTheServerLives) {
  const char *server = std::getenv("TCL_UDF_SERVER");
  if (server == nullptr || std::string(server) != "mariadb-10.11") GTEST_SKIP() << "gigabytes: on one server only";
  const DataBound bound;
  ASSERT_TRUE(bound.set) << "prlimit on the server";
  const pid_t pid = bound.pid;

  std::unique_ptr<MYSQL, decltype(&mysql_close)> holder(sql::connect(), mysql_close);
  auto held = std::async(std::launch::async, [&] {
    return sql::run(holder.get(), "SELECT TCL('set l {}; while {![catch {lappend l [string repeat x 1000000]}]} {}; "
                                  "set l [lrange $l 6 end]; after 6000; expr {[llength $l] > 1000}')");
  });
  const long full_kb = bound.kb - 20 * 1024;
  for (int i = 0; i < 400 && test_support::proc_status_kb(std::to_string(pid), "VmData") < full_kb; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(test_support::proc_status_kb(std::to_string(pid), "VmData"), full_kb) << "the first session filled nothing";

  const std::string brackets = std::string(3000, '[') + "list x" + std::string(3000, ']');
  struct Starved {
    std::string script;
    std::string answer;  // where the new thread's stack fits after all
  };
  for (const Starved &s : {Starved{"string length [binary format x400000000]", "none"}, Starved{brackets, "x"},
                           Starved{"expr 6*7", "42"}}) {
    std::string got;
    try {
      got = first_line(sql::run("SELECT TCL(" + quoted(s.script) + ")"));
    } catch (const std::exception &e) {
      got = e.what();  // the server had no memory for the connection's thread
    }
    EXPECT_TRUE(got.rfind("ERROR 1105: ", 0) == 0 || got.rfind("cannot connect: ", 0) == 0 || got == s.answer) << got;
  }
  EXPECT_EQ(kill(pid, 0), 0) << "the server is gone";
  EXPECT_EQ(held.get(), "1");
  // The first session ends: its thread's heap, which keeps what it freed, goes to later threads.
  holder.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // What the C library freed stays mapped, and counted, in its arenas of 64 MB: smaller values fit.
  EXPECT_EQ(sql::run("SELECT TCL('expr 6*7')"), "42");
  EXPECT_EQ(sql::run("SELECT TCL('string length [binary format x20000000]')"), "20000000");
  EXPECT_EQ(first_line(sql::run("SELECT TCL(" + quoted(brackets) + ")")), "ERROR 1105: too many nested evaluations (infinite loop?)");
}

// The same bound while one session's binary scan grows a list toward it: KILL QUERY stops the
// scan with the kill's error, another session's allocation that fails meanwhile fails only its
// statement, and once the scanning session has ended new threads run Tcl again.
TEST(OutOfMemory, AKilledScanAndAnotherSessionsFailureLeaveTheServer) {
  const char *server = std::getenv("TCL_UDF_SERVER");
  if (server == nullptr || std::string(server) != "mariadb-10.11") GTEST_SKIP() << "gigabytes: on one server only";
  const DataBound bound;
  ASSERT_TRUE(bound.set) << "prlimit on the server";
  const pid_t pid = bound.pid;

  std::unique_ptr<MYSQL, decltype(&mysql_close)> scanner(sql::connect(), mysql_close);
  const std::string id = std::to_string(sql::thread_id(scanner.get()));
  auto scanned = std::async(std::launch::async, [&] {
    return sql::run(scanner.get(), "SELECT TCL('set b [binary format x300000000]; binary scan $b c* v; llength $v')");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string other;
  try {
    other = first_line(sql::run("SELECT TCL('string length [binary format x1300000000]')"));
  } catch (const std::exception &e) {
    other = e.what();  // no memory for the connection's thread
  }
  EXPECT_TRUE(other.rfind("ERROR 1105: ", 0) == 0 || other.rfind("cannot connect: ", 0) == 0) << other;
  const auto killed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(sql::run("KILL QUERY " + id), "");
  ASSERT_EQ(scanned.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the scan runs on past the kill";
  EXPECT_EQ(scanned.get(), "ERROR 1317: Query execution was interrupted");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count(), 2.0);
  EXPECT_EQ(kill(pid, 0), 0) << "the server is gone";
  scanner.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sql::run("SELECT TCL('expr 6*7')"), "42");
}

// A full flush resets the compressor, so the second megabyte's output stands alone and can be
// repeated. The first plus 2199 copies make 2200 megabytes, over the 2,147,483,647 bytes of a Tcl
// value, while the compressed input stays small.
TEST(Zlib, InflatePast2GBIsAnError) {
  const char *server = std::getenv("TCL_UDF_SERVER");
  if (server == nullptr || std::string(server) != "mariadb-10.11") GTEST_SKIP() << "gigabytes: on one server only";
  // 2.2 GB of zeros: after a full flush each megabyte compresses to the same bytes.
  const std::string bomb =
      "set z [zlib stream deflate -level 9]; set mb [string repeat \\0 1000000];"
      " $z put -full $mb; set first [$z get]; $z put -full $mb; set next [$z get];"
      " $z put -finalize {}; set last [$z get]; $z close; zlib inflate $first[string repeat $next 2199]$last";
  EXPECT_EQ(first_line(sql::run("SELECT TCL(" + quoted(bomb) + ")")),
            "ERROR 1105: the data decompresses to more than a Tcl value can hold");
  EXPECT_EQ(sql::run("SELECT TCL('expr 1+1')"), "2");
}

// ASSERT_EQ needs a void function and on failure leaves only this one; the calling test goes on.
void short_connections(int n) {
  for (int i = 0; i < n; i++) ASSERT_EQ(sql::run("SELECT TCL('expr 1')"), "1");
}

// Waits until the server's connection threads have ended, as they do a moment after disconnecting.
void wait_for_threads_to_end() {
  // At most 100 looks 50 ms apart, about 5 s, after which it goes on without failing. The 1 it
  // waits for is the connection that asks.
  for (int i = 0; i < 100; i++) {
    // SHOW, not information_schema.GLOBAL_STATUS: MySQL has no such table.
    if (sql::run("SHOW GLOBAL STATUS LIKE 'Threads_connected'") == "Threads_connected\t1")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The status counts connections, not threads, so a thread may still be running its exit code
  // when the count falls.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(ThreadChurn, EndedThreadsLeaveNoTclMemory) {
  // Without this the server would keep finished threads for reuse, and their exit code would not
  // run.
  ASSERT_EQ(sql::run("SET GLOBAL thread_cache_size = 0"), "");
  short_connections(50);  // warm-up: the server's own caches fill
  wait_for_threads_to_end();
  const long before = server_rss_kb();
  short_connections(300);
  wait_for_threads_to_end();
  const long grown = server_rss_kb() - before;
  // 5120 KB over 300 threads lets each leave about 17 KB behind.
  EXPECT_LT(grown, 5 * 1024) << "300 ended threads grew the server by " << grown << " KB";
  ASSERT_EQ(sql::run("SET GLOBAL thread_cache_size = DEFAULT"), "");
}

TEST(ThreadChurn, ThreadEndsAfterTheFunctionWasDropped) {
  ASSERT_EQ(sql::run("SET GLOBAL thread_cache_size = 0"), "");
  std::unique_ptr<MYSQL, decltype(&mysql_close)> user(sql::connect(), mysql_close);
  // Makes this connection's thread hold Tcl state before the function goes away.
  ASSERT_EQ(sql::run(user.get(), "SELECT TCL('after 1; string length abc')"), "3");
  ASSERT_EQ(sql::run("DROP FUNCTION TCL"), "");
  user.reset();  // its thread ends with the library closed
  wait_for_threads_to_end();
  // Loads the library again after that thread has ended, and puts TCL back for whatever runs next
  // on this server.
  EXPECT_EQ(sql::run("CREATE FUNCTION TCL RETURNS STRING SONAME 'tcl_udf.so'; SELECT TCL('expr 6*7')"), "42");
  ASSERT_EQ(sql::run("SET GLOBAL thread_cache_size = DEFAULT"), "");
}

}  // namespace
