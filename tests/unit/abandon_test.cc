// Rows that would take the server down through Tcl itself, or run for minutes inside one of its
// calls. Running out of the stack, at any depth and from any form, fails in Tcl's own error and
// leaves nothing behind, as do results too large for a Tcl value and kills inside Tcl's long
// loops. A Tcl panic abandons the row: it ends in an error; the same call site, a new call site
// and the thread go on giving correct results afterwards; the thread's event loop, which holds
// the abandoned interpreter's events, is off until the thread's other interpreters are gone, and
// then works again with those events dropped unrun. An abandoned interpreter is never freed, by
// design: the leak checker is told to expect it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED 1
#endif
#endif

// An abandoned row's interpreter is never freed: what Tcl allocated for it, inside the library.
extern "C" const char *__lsan_default_suppressions() { return "leak:tcl_udf\n"; }

namespace {

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

std::string nested_brackets(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "list x" + std::string(static_cast<size_t>(depth), ']');
}

// A procedure whose body is an if in an if... depth deep.
std::string nested_ifs(int depth) {
  const std::string n = std::to_string(depth);
  return "proc p {} \"[string repeat \"if 1 \\{\" " + n + "]list x[string repeat \\} " + n + "]\"";
}

// The last error the library reported, as the client sees it.
std::string last_error() { return first_line(fake_host::reports().back().message); }

const std::string too_deep = "too many nested evaluations (infinite loop?)";
const std::string exhausted = "script nests too deeply: the stack for Tcl is exhausted";
const std::string max_size = "Tcl panicked: max size for a Tcl value (2147483647 bytes) exceeded";
const std::string events_off =
    "update is not allowed here: a script abandoned on this server thread left events that must not run";

const std::string abandoned_before =
    "an earlier row of this TCL call was abandoned in this statement: its later rows are not run";

const std::string built_brackets = "[string repeat {[} 6000000]list x[string repeat {]} 6000000]";

// The test extension, whose testext::panic makes Tcl panic.
const std::string load_testext = std::string("load ") + TCL_UDF_TESTEXT + " Testext; ";

// A file that the abandoned row's timer would make, were it ever run.
std::string fired_file() { return "/tmp/tcl_udf_fired_" + std::to_string(getpid()); }
std::string fires_later() { return "after 1 {close [open " + fired_file() + " w]}; "; }

// What a thread must still do after an abandoned row: a fresh interpreter on the same site, a new
// site, recursion and deep nesting as before. The bystander's interpreter outlived the
// abandonment, so until it ends the thread's events may be the abandoned one's: no event loop;
// then those events (its `after`, the kill check's timer) are dropped unrun, and later sessions
// on the thread wait in the event loop as before.
void carries_on(fake_host::CallSite &site, fake_host::CallSite &bystander) {
  EXPECT_EQ(site.row({"expr 1"}).is_null, 1) << "a statement abandons one interpreter a site at most";
  EXPECT_EQ(last_error(), abandoned_before);
  EXPECT_EQ(bystander.row({"after 5; update"}).is_null, 1);
  EXPECT_EQ(last_error(), events_off);
  bystander.deinit();
  fake_host::next_statement();
  EXPECT_EQ(site.row({"info exists n"}).value, "0");
  EXPECT_EQ(site.row({"set n 2; incr n"}).value, "3");
  fake_host::CallSite other(1);
  EXPECT_EQ(other.row({"proc f n {if {$n > 0} {f [expr {$n-1}]} else {return done}}; f 900"}).value, "done");
  EXPECT_EQ(other.row({nested_brackets(20000)}).is_null, 1);
  EXPECT_EQ(last_error(), too_deep);
  for (int session = 0; session < 3; session++) {
    fake_host::CallSite later(1);
    EXPECT_EQ(later.row({"after 20 {set ::x 1}; vwait ::x; update; set ::x"}).value, "1") << last_error();
  }
  EXPECT_NE(access(fired_file().c_str(), F_OK), 0) << "the abandoned interpreter's timer ran";
  std::remove(fired_file().c_str());
}

struct Abandoned {
  const char *what;
  std::string script;
  std::string expected;
  unsigned long long kept_mb = 0;  // at least what the error log says the heap holds after it
};
void PrintTo(const Abandoned &c, std::ostream *os) { *os << c.what; }

// A row that nests deeper than the private stack holds fails at the first level with no room (our
// Tcl's stack hook, guards.h), in Tcl's error: what it made is freed, its interpreter stays as the
// row left it, and the thread's event loop works on, for the site and for later sessions.
class TooDeep : public testing::TestWithParam<Abandoned> {};

TEST_P(TooDeep, FailsInTclsErrorAndLeavesTheThreadWhole) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({"set n 1"}).value, "1");
    EXPECT_EQ(site.row({"after 1 {set ::fired 1}; " + GetParam().script}).is_null, 1);
    EXPECT_EQ(last_error(), GetParam().expected);
    EXPECT_EQ(site.row({"after 5; update; list $n [info exists ::fired]"}).value, "1 1") << last_error();
    for (int session = 0; session < 3; session++) {
      fake_host::CallSite later(1);
      EXPECT_EQ(later.row({"after 1 {set ::x 1}; vwait ::x; set ::x"}).value, "1") << last_error();
    }
    fake_host::CallSite other(1);
    EXPECT_EQ(other.row({"proc f n {if {$n > 0} {f [expr {$n-1}]} else {return done}}; f 900"}).value, "done");
    EXPECT_EQ(other.row({nested_brackets(20000)}).is_null, 1);
    EXPECT_EQ(last_error(), too_deep);
  });
}
INSTANTIATE_TEST_SUITE_P(
    Stack, TooDeep,
    testing::Values(
        Abandoned{"literal brackets", nested_brackets(6000000), exhausted},
        Abandoned{"brackets built by eval", "eval \"" + built_brackets + "\"", exhausted},
        Abandoned{"brackets in subst", "subst \"" + built_brackets + "\"", exhausted},
        Abandoned{"brackets in expr", "expr \"" + built_brackets + "\"", exhausted},
        Abandoned{"array indexes in subst", "subst \"[string repeat {$a(} 6000000]x[string repeat ) 6000000]\"",
                  exhausted},
        Abandoned{"bodies compiled in bodies", "interp recursionlimit {} 100000000; " + nested_ifs(20000) + "; p",
                  exhausted},
        Abandoned{"brackets in uplevel", "proc p {} {uplevel 1 \"" + built_brackets + "\"}; p", exhausted},
        Abandoned{"brackets in a child", "interp create c; interp eval c \"" + built_brackets + "\"", exhausted},
        Abandoned{"brackets in a safe child", "interp create -safe s; s eval \"" + built_brackets + "\"", exhausted},
        Abandoned{"brackets in a trace", "trace add variable v write {eval \"" + built_brackets + "\";#}; set v 1",
                  exhausted},
        Abandoned{"recursion through lsort -command",
                  "interp recursionlimit {} 100000000; proc f n {lsort -command [list g $n] {1 2}};"
                  " proc g {n a b} {f [incr n]; return 0}; f 0",
                  exhausted},
        // Each level goes deepest inside libc (the resolver's frames), past the check.
        Abandoned{"recursion that goes deepest in libc",
                  "interp recursionlimit {} 100000000; proc f n {lsort -command [list g $n] {1 2}};"
                  " proc g {n a b} {catch {close [socket localhost 1]}; f [incr n]; return 0}; f 0",
                  exhausted}),
    [](const testing::TestParamInfo<Abandoned> &info) { return test_support::case_name(info.param.what); });

// Forty deep rows of one call site leave the process at most 100 MB larger, where abandoned rows
// kept some 18 MB each.
TEST(TooDeep, FortyRowsLeaveNoMemoryBehind) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({nested_brackets(20000)}).is_null, 1);  // the private stack is touched whole once
    const long before = test_support::proc_status_kb("self", "VmRSS");
    for (int i = 0; i < 40; i++) {
      EXPECT_EQ(site.row({nested_brackets(100000)}).is_null, 1);
      EXPECT_EQ(last_error(), exhausted);
    }
    const long grown_mb = (test_support::proc_status_kb("self", "VmRSS") - before) / 1024;
    EXPECT_LE(grown_mb, 100) << "MB kept after forty deep rows";
  });
}

// Commands whose result would pass what a Tcl value holds, where Tcl panicked (and the row was
// abandoned with all it had made), check the length first and fail in Tcl's error (our Tcl's size
// checks): the interpreter keeps its values and the thread its event loop.
TEST(TooLarge, FailsInTclsErrorAndTheInterpreterCarriesOn) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({"set s [string repeat x 1100000000]; proc cat2 {a b} {return $a$b}; string length $s"}).value,
              "1100000000");
    for (const char *script : {"join [list $s $s] {}", "concat $s $s", "string cat $s $s", "cat2 $s $s",
                               "binary encode base64 -maxlen 1 $s", "binary encode hex $s"}) {
      EXPECT_EQ(site.row({script}).is_null, 1) << script;
      EXPECT_EQ(last_error(), "result exceeds max size for a Tcl value (2147483647 bytes)") << script;
    }
    EXPECT_EQ(
        site.row({"after 5; update; list [string length $s] [join {a b c} -] [binary encode base64 -maxlen 4 abcdef]"})
            .value,
        "1100000000 a-b-c {YWJj\nZGVm}");
  });
}

class EndsTheRow : public testing::TestWithParam<Abandoned> {};

TEST_P(EndsTheRow, AndTheThreadCarriesOn) {
  fake_host::on_server_thread([] {
    fake_host::CallSite bystander(1);
    EXPECT_EQ(bystander.row({"expr 0"}).value, "0");
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({"set n 1"}).value, "1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(site.row({fires_later() + GetParam().script}).is_null, 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(last_error(), GetParam().expected);
    const std::string line = "TCL: a row was abandoned, its interpreter kept, the heap holding ";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
#ifndef SANITIZED  // the sanitizers' allocator tells glibc's statistics nothing
    EXPECT_GE(std::stoull(log.substr(at + line.size())), GetParam().kept_mb) << log;
#endif
    EXPECT_NE(log.find(" MB: " + GetParam().expected + "\n", at), std::string::npos) << log;
    carries_on(site, bystander);
  });
}
INSTANTIATE_TEST_SUITE_P(Panic, EndsTheRow,
                         testing::Values(Abandoned{"a value past 2 GB",
                                                   "set s [string repeat x 1100000000]; append s $s; string length $s",
                                                   max_size, 1000}),
                         [](const testing::TestParamInfo<Abandoned> &info) { return std::to_string(info.index); });


#ifndef SANITIZED
// Tcl panics when its allocator gets nothing from the system: here under a limit on address space
// (the sanitizers need all the address space they ask for).
TEST(EndsTheRowOnPanic, WhenTclCannotAllocate) {
  fake_host::on_server_thread([] {
    fake_host::CallSite bystander(1);
    EXPECT_EQ(bystander.row({"expr 0"}).value, "0");
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({"set n 1"}).value, "1");  // Tcl, the interpreter and the private stack are made
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    const rlim_t limit = static_cast<rlim_t>(test_support::proc_status_kb("self", "VmSize") + 300 * 1024) * 1024;
    const rlimit short_of_memory{limit, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &short_of_memory), 0);
    const fake_host::Row row = site.row({fires_later() + "set s [string repeat x 200000000]; while 1 {append s $s}"});
    ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
    EXPECT_EQ(row.is_null, 1);
    EXPECT_EQ(last_error().substr(0, 24), "Tcl panicked: unable to ") << last_error();
    carries_on(site, bystander);
  });
}
#endif

#ifndef SANITIZED  // the sanitizers need all the address space they ask for
// Tcl never runs on the server's small thread stack, where running out of memory or stack would
// end the process: a call site on a thread that can have its private stack neither from the
// system nor from the heap's free memory fails in TCL_init with an error (the message buffer
// holds it too), and once memory is back the thread works.
TEST(OutOfMemory, ACallSiteWithoutItsStackFailsToPrepare) {
  EXPECT_EQ(fake_host::select_tcl({"expr 1"}), "1");  // Tcl started, the heap's reserve held
  fake_host::on_server_thread([] {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    const rlim_t limit = static_cast<rlim_t>(test_support::proc_status_kb("self", "VmSize") + 2 * 1024) * 1024;
    const rlimit short_of_memory{limit, before.rlim_max};
    std::vector<void *> taken;
    taken.reserve(1 << 16);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &short_of_memory), 0);
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{64} << 10})
      for (void *p; taken.size() < taken.capacity() && (p = std::malloc(size)) != nullptr;) taken.push_back(p);
    for (int i = 0; i < 8 && !taken.empty(); i++, taken.pop_back()) std::free(taken.back());  // room for small ones
    fake_host::clear_reports();
    bool prepared = true;
    std::string message;
    {
      fake_host::CallSite site(1);
      prepared = site.prepared();
      message = site.message;
    }
    for (void *p : taken) std::free(p);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
    const std::string error = "not enough memory for a Tcl interpreter: not enough memory for the stack Tcl runs on";
    EXPECT_FALSE(prepared);
    ASSERT_EQ(fake_host::reports().size(), 1U);
    EXPECT_EQ(fake_host::reports()[0].number, 1105U);
    EXPECT_EQ(fake_host::reports()[0].message, error);
    EXPECT_EQ(message, error);
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({"string length [string repeat [list x] 3000]"}).value, "3000");
  });
}

#endif

// A row is left at a panic only where its thread holds no Tcl mutex: one held may guard what is
// shared mid-update, and then the process ends as Tcl asks. The same extension's panic without it
// is left.
TEST(PanicWithATclMutexHeld, EndsTheProcess) {
  fake_host::on_server_thread([&] {
    fake_host::CallSite site(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(site.row({load_testext + "testext::panic"}).is_null, 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(last_error(), "Tcl panicked: testext::panic");
  });
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fake_host::on_server_thread([&] { fake_host::select_tcl({load_testext + "testext::panic holding"}); }),
               "TCL: Tcl panicked, the server stops: testext::panic holding a Tcl mutex");
}

// A TCP socket of the test's own, listening on 127.0.0.1; its port in *port.
int listen_on_loopback(int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), size) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

// Whether a connection to address (IPv4 or IPv6) and port is refused.
bool refused(const std::string &address, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool no = connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno == ECONNREFUSED;
  close(fd);
  freeaddrinfo(found);
  return no;
}

// Whether the peer of the connection fd has closed it, within 5 s.
bool peer_closed(int fd) {
  pollfd p = {fd, POLLIN, 0};
  char byte = 0;
  while (poll(&p, 1, 5000) == 1)
    if (read(fd, &byte, 1) <= 0) return true;  // the byte the script sent first, then the end
  return false;
}

// Whether pid is gone, reaped.
bool reaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// An abandoned row's channels are closed and its programs stopped and reaped: connections it
// made, by a blocking connect and by -async, see their end, its server socket refuses on every
// address it listened on, its pipeline's program is gone. Its bystander's program runs on.
TEST(EndsTheRowOnPanic, ClosingItsChannelsAndStoppingItsPrograms) {
  int port = 0;
  const int listener = listen_on_loopback(&port);
  ASSERT_GE(listener, 0);
  const std::string at = " 127.0.0.1 " + std::to_string(port);
  fake_host::on_server_thread([&] {
    fake_host::CallSite bystander(1);
    const pid_t bystanders = std::stoi(bystander.row({"set ::p [open {|sleep 1000} r]; pid $::p"}).value);
    fake_host::CallSite site(1);
    const std::string made = site.row({"set c [socket" + at + "]; set a [socket -async" + at + "]; puts $a x; flush $a; "
                                       "set s [socket -server {} 0]; set p [open {|sleep 1000} r]; "
                                       "list [pid $p] [chan configure $s -sockname]"}).value;
    std::istringstream words(made);
    pid_t program = 0;
    words >> program;
    std::string listened = made.substr(made.find(' ') + 1);
    ASSERT_GT(program, 0) << made;
    const int connected = accept(listener, nullptr, nullptr);
    const int async = accept(listener, nullptr, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(site.row({load_testext + "testext::panic"}).is_null, 1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(peer_closed(connected));
    EXPECT_TRUE(peer_closed(async));
    // -sockname: {address host port} for each address the server socket listens on.
    const int server_port = std::stoi(listened.substr(listened.rfind(' ') + 1));
    EXPECT_TRUE(refused("127.0.0.1", server_port));
    if (listened.find("::") != std::string::npos) {
      EXPECT_TRUE(refused("::1", server_port)) << listened;
    }
    EXPECT_TRUE(reaped(program));
    EXPECT_EQ(kill(bystanders, 0), 0) << "the bystander's program was stopped";
    EXPECT_EQ(bystander.row({"exec kill [pid $::p]; catch {close $::p}"}).value, "1");
    bystander.deinit();
    close(connected);
    close(async);
  });
  close(listener);
}

// The same for an interpreter whose deletion, at its statement's end, was abandoned.
TEST(EndsTheRowOnPanic, ClosingTheChannelsOfAnInterpreterWhoseDeletionWasAbandoned) {
  int port = 0;
  const int listener = listen_on_loopback(&port);
  ASSERT_GE(listener, 0);
  fake_host::on_server_thread([&] {
    fake_host::CallSite site(1);
    const std::string program =
        site.row({load_testext + "set c [socket 127.0.0.1 " + std::to_string(port) + "]; testext::panic deleted; "
                  "pid [open {|sleep 1000} r]"}).value;
    const int connected = accept(listener, nullptr, nullptr);
    testing::internal::CaptureStderr();
    site.deinit();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("TCL: deleting an interpreter was abandoned: Tcl panicked: testext::panic deleted"),
              std::string::npos) << log;
    EXPECT_TRUE(peer_closed(connected));
    EXPECT_TRUE(reaped(std::stoi(program))) << program;
    close(connected);
  });
  close(listener);
}

// The server reports its own crashes from its SIGSEGV handler: a fault that is not an overflow of
// the private stack still reaches it.
void crash_report(int /*signal*/) {
  std::fputs("the server's crash report\n", stderr);
  std::_Exit(3);
}

struct Bomb {
  const char *what;
  const char *script;
  const char *setup = "";  // run in an earlier row of the site, so that the kill comes in the script's part
};
void PrintTo(const Bomb &b, std::ostream *os) { *os << b.what; }

struct Killed {
  fake_host::Row row;
  std::vector<fake_host::Report> reports;
  double seconds_after_kill;
};

// Runs script on site, with its statement killed 200 ms in. Call on the server thread.
Killed kill_during(fake_host::CallSite &site, const std::string &script) {
  using namespace std::chrono;
  std::atomic<bool> done{false};
  steady_clock::time_point killed_at;
  std::thread killer([&] {
    std::this_thread::sleep_for(milliseconds(200));
    killed_at = steady_clock::now();
    fake_host::set_kill(100);
    while (!done && steady_clock::now() - killed_at < seconds(10)) std::this_thread::sleep_for(milliseconds(10));
    if (!done) {
      ADD_FAILURE() << script << " still runs 10 s after the kill";
      std::quick_exit(1);  // the row's thread cannot be joined
    }
  });
  fake_host::clear_reports();
  Killed k{site.row({script}), fake_host::reports(), 0};
  done = true;
  killer.join();
  k.seconds_after_kill = duration<double>(steady_clock::now() - killed_at).count();
  fake_host::set_kill(0);
  return k;
}

void ends_in_the_kill(const Killed &k) {
  EXPECT_EQ(k.row.is_null, 1);
  EXPECT_FALSE(k.row.returned_result);
  ASSERT_EQ(k.reports.size(), 1U) << "exactly the interruption, no Tcl error text";
  EXPECT_EQ(k.reports[0].number, 1317U);
  EXPECT_EQ(k.reports[0].message, "Query execution was interrupted");
}


// What a row stopped in one of Tcl's loops leaves: its interpreter as the row left it, with no
// command of the row run after the stop, and the thread's event loop working.
void carries_on_after_a_stop(fake_host::CallSite &site) {
  EXPECT_EQ(site.row({"list $n [info exists after]"}).value, "1 0");
  EXPECT_EQ(site.row({"set n 2; incr n"}).value, "3");
  fake_host::CallSite other(1);
  EXPECT_EQ(other.row({nested_brackets(20000)}).is_null, 1);
  EXPECT_EQ(last_error(), too_deep);
  EXPECT_EQ(other.row({"after 5; update; expr 1"}).value, "1") << last_error();
}

// Seconds from a kill to the row's end: the sanitizers' allocator slows what a stopped row still
// frees.
#ifdef SANITIZED
constexpr double stop_bound = 2.0;
#else
constexpr double stop_bound = 1.0;
#endif

// Loops of Tcl's own that run long inside one C call look at the kill state (our Tcl's hook,
// guards.h): a kill 200 ms in stops the loop, its command fails, the interpreter is cancelled so
// that no later command of the row runs, and the row ends in the server's error.
class StoppedInOneLoop : public testing::TestWithParam<Bomb> {};

TEST_P(StoppedInOneLoop, EndsTheRowInTheServersErrorAndTheInterpreterCarriesOn) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({std::string(GetParam().setup) + "; set n 1"}).value, "1");
    const Killed k = kill_during(site, std::string("catch {") + GetParam().script + "}; set after 1");
    ends_in_the_kill(k);
    EXPECT_LT(k.seconds_after_kill, stop_bound);
    EXPECT_EQ(fake_host::kill_checks_off_stack(), 0) << "the server was asked from the private stack";
    carries_on_after_a_stop(site);
  });
}

// Tcl's big integers compute for tens of seconds inside single C calls (here, unstopped: 50 s,
// 60 s, 70 s, 30 s, 50 s, 13 s): libtommath's leaves count their work and return zero once the
// statement is killed, which ends their callers' loops.
INSTANTIATE_TEST_SUITE_P(
    Bignums, StoppedInOneLoop,
    testing::Values(Bomb{"2 to the millionth as text", "string length [expr {2**1000000}]"},
                    Bomb{"a million decimal digits parsed", "set d [string repeat 7 1000000]; expr {$d + 1 > 0}"},
                    Bomb{"a million hex digits parsed", "expr {[string cat 0x [string repeat f 1000000]] + 1 > 0}"},
                    Bomb{"isqrt", "set e 2000000; expr {isqrt(2**$e) > 0}"},
                    Bomb{"a big division", "expr {$y / $x > 0}", "set e 3000000; set x [expr {3**$e}]; set y [expr {$x * $x}]"},
                    Bomb{"a huge power", "set e 30000000; expr {3**$e > 0}"}),
    [](const testing::TestParamInfo<Bomb> &info) { return test_support::case_name(info.param.what); });

// A stopped row frees what it made: four maps of 150,000,000 characters killed mid-way (each holds
// some 600 MB then) leave the process at most 200 MB larger, where abandoned rows kept them all.
TEST(StoppedInOneLoop, LeavesNoMemoryBehind) {
  fake_host::on_server_thread([] {
    fake_host::CallSite warm(1);
    EXPECT_EQ(warm.row({"string length [string map {a b} [string repeat a 1000]]"}).value, "1000");
    const long before = test_support::proc_status_kb("self", "VmRSS");
    for (int i = 0; i < 4; i++) {
      fake_host::CallSite site(1);
      EXPECT_EQ(site.row({"set s [string repeat a 150000000]; regexp ^b $s; set n 1"}).value, "1");
      ends_in_the_kill(kill_during(site, "string map {a b} $s"));
    }
    const long grown_mb = (test_support::proc_status_kb("self", "VmRSS") - before) / 1024;
    EXPECT_LE(grown_mb, 200) << "MB kept after four stopped maps";
  });
}

// Tcl's glob matcher backtracks over every `*`: 20 of them on 60 characters would take longer than
// the universe has existed, and a search for a needle of 400,000 characters in 4,000,000 compares
// for minutes, all inside one call of Tcl's.
INSTANTIATE_TEST_SUITE_P(
    Searches, StoppedInOneLoop,
    testing::Values(Bomb{"a glob of twenty stars", "string match *a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*ab $s",
                         "set s [string repeat a 60]"},
                    Bomb{"a glob of unicode without case", "string match -nocase $p $s",
                         "set s [string repeat \u00e4 60]; set p [string repeat *\u00c4 20]b"},
                    Bomb{"a glob of a byte array", "match $p $s",
                         "set s [binary format a* [string repeat a 60]]; set p [binary format a* [string repeat *a 20]b]; "
                         "proc match {p s} {string match $p $s}"},
                    Bomb{"lsearch -glob", "lsearch -glob [list $s] $p", "set s [string repeat a 60]; set p [string repeat *a 20]b"},
                    Bomb{"switch -glob", "switch -glob -- $s $p {list 1}", "set s [string repeat a 60]; set p [string repeat *a 20]b"},
                    Bomb{"string first", "string first $k $h", "set h [string repeat a 4000000]; set k [string repeat a 400000]b"},
                    Bomb{"string last", "string last $k $h", "set h [string repeat a 4000000]; set k [string repeat a 400000]b"},
                    Bomb{"string first in a proc", "first $k $h",
                         "set h [string repeat a 4000000]; set k [string repeat a 400000]b; proc first {k h} {string first $k $h}"},
                    Bomb{"string map", "string map [list $k x] $h", "set h [string repeat a 4000000]; set k [string repeat a 400000]b"},
                    // Split characters past ASCII are read through Tcl_UtfToUniChar for each character
                    // of the string, ASCII ones again and again once (bounded_commands.h).
                    Bomb{"split on characters past ASCII", "split $s $c",
                         "set s [string repeat b 3000000]; set c {}; for {set i 256} {$i < 30256} {incr i} {append c [format %c $i]}"},
                    // Unbounded, the 10,000,000 ASCII ones take all the time, no look comes.
                    Bomb{"split on ASCII again and again and characters past it", "split $s $c",
                         "set s [string repeat b 3000000]; set c [string repeat a 10000000]; "
                         "for {set i 256} {$i < 3256} {incr i} {append c [format %c $i]}"},
                    // Maps just under the limit that Tcl compares or lowers at each pair and character.
                    Bomb{"string map without case under the limit", "string map -nocase $m $s",
                         "set s [string repeat \u00e4 666666]; set m {}; for {set i 0} {$i < 1000} {incr i} {lappend m k$i v}"},
                    Bomb{"string map whose keys all begin as the string", "string map $m $s",
                         "set s [string repeat \u00e4 2000000]; set m {}; for {set i 0} {$i < 1000} {incr i} {lappend m \u00e4k$i v}"}),
    [](const testing::TestParamInfo<Bomb> &info) { return test_support::case_name(info.param.what); });

// Tcl scans a braced word whole at each level it is nested in: an if in an if 200,000 deep compiles
// for 20 s, scanning a megabyte for each level, before the stack runs out.
INSTANTIATE_TEST_SUITE_P(
    Parses, StoppedInOneLoop,
    testing::Values(Bomb{"bodies in bodies", "p",
                         "interp recursionlimit {} 100000000; "
                         "proc p {} \"[string repeat \"if 1 \\{\" 200000]list x[string repeat \\} 200000]\""}),
    [](const testing::TestParamInfo<Bomb> &info) { return test_support::case_name(info.param.what); });

// Tcl converts the case of a string in one call, character by character: 5 s a gigabyte. In a
// procedure the conversion is compiled inline (the command's own form goes a piece at a time).
INSTANTIATE_TEST_SUITE_P(
    CaseConversions, StoppedInOneLoop,
    testing::Values(Bomb{"string toupper in a proc", "upper $s",
                         "set s [string repeat abcdefgh 125000000]; proc upper s {string toupper $s}"},
                    Bomb{"string tolower in a proc", "lower $s",
                         "set s [string repeat ABCDEFGH 125000000]; proc lower s {string tolower $s}"}),
    [](const testing::TestParamInfo<Bomb> &info) { return test_support::case_name(info.param.what); });

// Tcl maps one pair in a loop of its own, appending at each match: 5 to 8 s a gigabyte. The
// string's characters are made before (a failed match reads them), since making them is one call
// of a second.
INSTANTIATE_TEST_SUITE_P(
    MapsOfOnePair, StoppedInOneLoop,
    testing::Values(Bomb{"string map of one pair", "string map {a b} $s", "set s [string repeat a 600000000]; regexp ^b $s"},
                    Bomb{"string map of one pair in a proc", "map $s",
                         "set s [string repeat a 600000000]; regexp ^b $s; proc map s {string map {a b} $s}"},
                    Bomb{"regsub -all of a literal", "regsub -all a $s b", "set s [string repeat a 600000000]; regexp ^b $s"}),
    [](const testing::TestParamInfo<Bomb> &info) { return test_support::case_name(info.param.what); });

// lsort compares about n log n times, each for as long as the strings' common start: 200,000 equal
// strings of 10,000 characters sort for a minute, all inside its merge and comparisons.
INSTANTIATE_TEST_SUITE_P(
    Sorts, StoppedInOneLoop,
    testing::Values(Bomb{"lsort -dictionary", "lsort -dictionary $l", "set l [lrepeat 200000 [string repeat a 10000]]"},
                    Bomb{"lsort -nocase", "lsort -nocase $l", "set l [lrepeat 200000 [string repeat a 10000]]"},
                    Bomb{"lsort of a list in a list", "lsort -dictionary -index 1 $l",
                         "set l [lrepeat 200000 [list x [string repeat a 10000]]]"},
                    Bomb{"lsort", "lsort $l", "set l [lrepeat 200000 [string repeat a 1000000]]"}),
    [](const testing::TestParamInfo<Bomb> &info) { return test_support::case_name(info.param.what); });

// Keys that share Tcl's string hash ("aj" and "ba" hash alike, and so do strings of them), 2^bits
// of them as $k and as the list $l of keys and values: they fill one bucket's chain, and a command
// that inserts them all walks it for each (65,536 keys: 12 s; 32,768: 3 s).
#define SHARED_HASH_KEYS(bits)                                                                 \
  "set k {{}}; for {set b 0} {$b < " #bits "} {incr b} "                                      \
  "{set n {}; foreach x $k {lappend n ${x}aj ${x}ba}; set k $n}; set l {}; foreach x $k {lappend l $x 1}"
INSTANTIATE_TEST_SUITE_P(
    Hashes, StoppedInOneLoop,
    testing::Values(Bomb{"dict create", "dict create {*}$l", SHARED_HASH_KEYS(16)},
                    Bomb{"dict replace", "dict replace {} {*}$l", SHARED_HASH_KEYS(16)},
                    Bomb{"a list taken as a dict", "dict size $l", SHARED_HASH_KEYS(16)},
                    Bomb{"a string taken as a dict", "dict size $s", SHARED_HASH_KEYS(16) "; set s \" $l\""},
                    Bomb{"array set of a list", "array set a $l", SHARED_HASH_KEYS(16)},
                    Bomb{"dict merge", "dict merge {} $d", SHARED_HASH_KEYS(15) "; set d [dict create {*}$l]"},
                    Bomb{"array set of a dict", "array set a $d", SHARED_HASH_KEYS(15) "; set d [dict create {*}$l]"},
                    Bomb{"dict filter by key", "dict filter $d key *", SHARED_HASH_KEYS(15) "; set d [dict create {*}$l]"},
                    Bomb{"dict filter by value", "dict filter $d value 1 2", SHARED_HASH_KEYS(15) "; set d [dict create {*}$l]"},
                    Bomb{"a copy of a dict", "dict remove $d x", SHARED_HASH_KEYS(15) "; set d [dict create {*}$l]"}),
    [](const testing::TestParamInfo<Bomb> &info) { return test_support::case_name(info.param.what); });

// The same computations, of numbers large enough to go through the guard's count and looks, give
// Tcl's exact results.
struct Computed {
  const char *what;
  const char *script;
  const char *value;
};
void PrintTo(const Computed &c, std::ostream *os) { *os << c.what; }

class Bignum : public testing::TestWithParam<Computed> {};
TEST_P(Bignum, ResultsAreExact) { EXPECT_EQ(fake_host::select_tcl({GetParam().script}), GetParam().value); }
INSTANTIATE_TEST_SUITE_P(
    Computations, Bignum,
    testing::Values(
        Computed{"2 to the 100000th as text", "set s [expr {2**100000}]; list [string length $s] [string range $s 0 19] [string range $s end-19 end]",
                 "30103 99900209301438450794 55304734389883109376"},
        Computed{"30000 digits parsed", "set d [string repeat 1234567890 3000]; list [expr {$d + 0 eq $d}] [expr {($d + 1) % 1000000007}]",
                 "1 415576148"},
        Computed{"20000 hex digits parsed", "expr {[string cat 0x [string repeat f 20000]] + 1 == 1 << 80000}", "1"},
        Computed{"a division", "set n 200000; set x [expr {(1 << 2*$n) + 12345}]; set y [expr {(1 << $n) - 1}]; "
                 "list [expr {$x / $y % 1000000007}] [expr {$x % $y}]",
                 "175895283 12346"},
        Computed{"isqrt", "set e 20000; list [expr {isqrt(10**$e) == 10**($e/2)}] [expr {isqrt(2 * 10**4000) % 1000000007}]",
                 "1 706999922"},
        Computed{"powers and products", "set e 200000; list [expr {3**$e % 1000000007}] [expr {7**50000 * 11**40000 % 1000000007}] "
                 "[expr {(-(3**50000) - 5**30000) % 1000000007}]",
                 "646068149 467838312 198018471"},
        Computed{"a small product", "expr {2**70 * 3}", "3541774862152233910272"}),
    [](const testing::TestParamInfo<Computed> &info) { return test_support::case_name(info.param.what); });

// A row that runs long inside those loops while its statement lives asks at their looks, and runs
// on to Tcl's result.
TEST(LiveRows, RunOnThroughTheLooks) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    const std::string script =
        "proc searches {} {list [string match [string repeat *a 8]b [string repeat a 32]] "
        "[string match [binary format a* [string repeat *a 8]b] [binary format a* [string repeat a 32]]] "
        "[string first [string repeat a 50000]b [string repeat a 500000]b] "
        "[llength [lsort -dictionary [lrepeat 20000 [string repeat a 1000]]]]}; searches";
    const fake_host::Row row = site.row({script});
    EXPECT_EQ(row.is_null, 0);
    EXPECT_EQ(row.value, "0 0 450000 20000");
  });
}

TEST(FaultsElsewhere, StillReachTheServersHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGSEGV, crash_report);  // before the library is loaded, as the server's is
        fake_host::on_server_thread([] {
          EXPECT_EQ(fake_host::select_tcl({"expr 1"}), "1");
          volatile int *volatile nowhere = nullptr;
          *nowhere = 1;
        });
      },
      testing::ExitedWithCode(3), "the server's crash report");
}

}  // namespace
