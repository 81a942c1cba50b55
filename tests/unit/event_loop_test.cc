// Tcl's event loop in a server that holds more than 1024 descriptors: the process opens 1500
// before the first TCL, as a busy server does, and scripts open more of their own. Every wait
// works (or fails with a Tcl error), Tcl starts no thread of its own, and a kill ends the wait.
//
// Not linked with Tcl: Tcl comes in with the library, as in the server, so that Tcl's calls of
// the wait for one descriptor bind to the library's.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "fake_host.h"
#include "test_support.h"

using namespace std::chrono;

namespace {

// The "server": 1500 descriptors open before Tcl starts, so every one Tcl opens is above 1024.
class ManyDescriptors : public testing::Environment {
 public:
  void SetUp() override {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max < 8192 ? limit.rlim_max : 8192;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < 1500; i++)
      if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) {
        perror("open");
        std::abort();
      }
  }
};
const testing::Environment *const many = testing::AddGlobalTestEnvironment(new ManyDescriptors);

// SELECT TCL(script) on a server thread of its own.
std::string select_on_thread(const std::string &script) {
  std::string value;
  fake_host::on_server_thread([&] { value = fake_host::select_tcl({script}); });
  return value;
}

int threads_in_process() {
  int n = 0;
  DIR *tasks = opendir("/proc/self/task");
  while (const dirent *entry = readdir(tasks))
    if (entry->d_name[0] != '.') n++;
  closedir(tasks);
  return n;
}

struct Case {
  const char *what;
  const char *script;
  const char *expected;
};

const Case cases[] = {
    {"after and vwait", "after 10 {set ::x 1}; vwait ::x; set ::x", "1"},
    {"update runs what is due", "after 10 {set ::x 1}; after 30; update; set ::x", "1"},
    {"after idle and update idletasks", "after idle {set ::x 1}; update idletasks; set ::x", "1"},
    {"fileevent with the script's own 1100 descriptors",
     "for {set i 0} {$i < 1100} {incr i} {lappend fs [open /dev/null]}; "
     "fileevent [lindex $fs end] readable {set ::x 1}; after 2000 {set ::x 2}; vwait ::x; "
     "foreach f $fs {close $f}; set ::x",
     "1"},
    {"chan event on a pipe",
     "lassign [chan pipe] r w; chan configure $r -blocking 0; chan event $r readable {set ::x [gets $r]}; "
     "puts $w hello; flush $w; vwait ::x; close $r; close $w; set ::x",
     "hello"},
    {"chan event writable", "lassign [chan pipe] r w; chan event $w writable {set ::x w}; vwait ::x; set ::x", "w"},
    {"a listening socket and a client",
     "set s [socket -server {apply {{c a p} {set ::got [gets $c]; close $c}}} -myaddr 127.0.0.1 0]; "
     "set c [socket 127.0.0.1 [lindex [fconfigure $s -sockname] 2]]; puts $c hi; flush $c; "
     "vwait ::got; close $c; close $s; set ::got",
     "hi"},
    {"an asynchronous connect",
     "set s [socket -server {apply {{c a p} {close $c}}} -myaddr 127.0.0.1 0]; "
     "set c [socket -async 127.0.0.1 [lindex [fconfigure $s -sockname] 2]]; "
     "fileevent $c writable {set ::x connected}; vwait ::x; set e [fconfigure $c -error]; "
     "close $c; close $s; list $::x $e",
     "connected {}"},
    {"vwait with nothing to wait for still waits for its timer",
     "set t [clock milliseconds]; after 50 {set ::x 1}; vwait ::x; expr {[clock milliseconds] - $t >= 50}", "1"},
};

class EventLoop : public testing::TestWithParam<Case> {};

TEST_P(EventLoop, WorksAboveDescriptor1024) { EXPECT_EQ(select_on_thread(GetParam().script), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Scripts, EventLoop, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

TEST(EventLoopProcess, StartsNoThreadOfTcls) {
  ASSERT_EQ(select_on_thread("after 10 {set ::x 1}; vwait ::x; set ::x"), "1");
  EXPECT_EQ(threads_in_process(), 1) << "Tcl's notifier thread started";
}

// Tcl waits for a pending connect's descriptor itself when the script asks about the socket.
TEST(EventLoopProcess, PendingConnectAboveDescriptor1024) {
  const test_support::FullListener full;
  const std::string port = std::to_string(full.port);
  EXPECT_EQ(select_on_thread("set c [socket -async 127.0.0.1 " + port + "]; set e [fconfigure $c -error]; "
                             "fconfigure $c -blocking 0; set r [read $c]; close $c; list $e $r"),
            "{} {}");
}

// A call site of a cached table (a generated column's) outlives its statement; what its script
// left waiting never runs in the thread's next statement, which may be another session's.
TEST(EventLoopProcess, EventsStayInTheirStatement) {
  const std::string fired = testing::TempDir() + "event_loop_test_fired";
  std::remove(fired.c_str());
  for (const char *wait : {"after 200; update", "after 200 {set ::d 1}; vwait ::d"}) {
    fake_host::on_server_thread([&] {
      fake_host::CallSite cached(1);
      EXPECT_EQ(cached.row({"after 50 {close [open " + fired + " w]}; set ::n 1"}).value, "1");
      fake_host::next_statement();
      EXPECT_EQ(fake_host::select_tcl({std::string(wait) + "; file exists " + fired}), "0") << wait;
      EXPECT_EQ(cached.row({"info exists ::n"}).value, "0") << "the cached site starts afresh";
    });
    std::remove(fired.c_str());
  }
}

// Should a statement's query id come back after another's (none of the servers does this), its
// call sites find their interpreters gone with the other statement's entry and start afresh.
TEST(EventLoopProcess, StatementThatComesBackStartsAfresh) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({"incr ::n"}).value, "1");
    fake_host::next_statement();
    EXPECT_EQ(fake_host::select_tcl({"expr 6*7"}), "42");
    fake_host::previous_statement();
    EXPECT_EQ(site.row({"incr ::n"}).value, "1");
  });
}

// The wait itself looks at the kill state: a child whose time limit the script removed (deaf to
// kills while it runs) still leaves its vwait when the statement is killed.
TEST(EventLoopProcess, KilledWaitEnds) {
  for (const char *script : {"vwait forever", "interp create c; interp limit c time -seconds {}; c eval {vwait forever}",
                             "lassign [chan pipe] r w; fileevent $r readable {set x 1}; vwait forever"}) {
    fake_host::set_kill(0);
    auto done = std::async(std::launch::async, [&] { return select_on_thread(script); });
    std::this_thread::sleep_for(milliseconds(100));
    const auto killed_at = steady_clock::now();
    fake_host::set_kill(100);
    if (done.wait_for(seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << script << ": still waiting 10 s after the kill";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    EXPECT_EQ(done.get(), "ERROR 1317: Query execution was interrupted") << script;
    EXPECT_LT(duration<double>(steady_clock::now() - killed_at).count(), 1.0) << script;
    fake_host::set_kill(0);
  }
  EXPECT_EQ(select_on_thread("after 10 {set ::x 1}; vwait ::x; set ::x"), "1") << "the next statement waits again";
}

}  // namespace
