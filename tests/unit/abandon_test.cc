// Rows that would take the server down through Tcl itself: running out of the stack, at any
// depth and from any form, and a Tcl panic. Each row is abandoned and ends in an error; the same
// call site, a new call site and the thread go on giving correct results afterwards, and the
// thread's event loop, which may hold the abandoned interpreter's events, stays off. An abandoned
// interpreter is never freed, by design: the leak checker is told to expect it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "fake_host.h"
#include "test_support.h"

extern "C" const char *__lsan_default_suppressions() { return "leak:libtcl8.6.so\n"; }

namespace {

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

std::string nested_brackets(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "list x" + std::string(static_cast<size_t>(depth), ']');
}

// The last error the library reported, as the client sees it.
std::string last_error() { return first_line(fake_host::reports().back().message); }

const std::string too_deep = "too many nested evaluations (infinite loop?)";
const std::string exhausted = "script nests too deeply: the stack for Tcl is exhausted";
const std::string max_size = "Tcl panicked: max size for a Tcl value (2147483647 bytes) exceeded";
const std::string events_off =
    "update is not allowed here: a script abandoned on this server thread left events that must not run";

const std::string built_brackets = "[string repeat {[} 6000000]list x[string repeat {]} 6000000]";

// What a thread must still do after an abandoned row: a fresh interpreter on the same site, a new
// site, recursion and deep nesting as before; but no event loop.
void carries_on(fake_host::CallSite &site) {
  EXPECT_EQ(site.row({"info exists n"}).value, "0");
  EXPECT_EQ(site.row({"set n 2; incr n"}).value, "3");
  fake_host::CallSite other(1);
  EXPECT_EQ(other.row({"proc f n {if {$n > 0} {f [expr {$n-1}]} else {return done}}; f 900"}).value, "done");
  EXPECT_EQ(other.row({nested_brackets(20000)}).error, 1);
  EXPECT_EQ(last_error(), too_deep);
  // The abandoned interpreter's timers (its `after` and the kill check's) must never fire.
  EXPECT_EQ(other.row({"after 5; update"}).error, 1);
  EXPECT_EQ(last_error(), events_off);
}

struct Abandoned {
  const char *what;
  std::string script;
  std::string expected;
};
void PrintTo(const Abandoned &c, std::ostream *os) { *os << c.what; }

class EndsTheRow : public testing::TestWithParam<Abandoned> {};

TEST_P(EndsTheRow, AndTheThreadCarriesOn) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({"set n 1"}).value, "1");
    EXPECT_EQ(site.row({"after 1 {set ::fired 1}; " + GetParam().script}).error, 1);
    EXPECT_EQ(last_error(), GetParam().expected);
    carries_on(site);
  });
}
INSTANTIATE_TEST_SUITE_P(
    Stack, EndsTheRow,
    testing::Values(
        Abandoned{"literal brackets", nested_brackets(6000000), exhausted},
        Abandoned{"brackets built by eval", "eval \"" + built_brackets + "\"", exhausted},
        Abandoned{"brackets in subst", "subst \"" + built_brackets + "\"", exhausted},
        Abandoned{"brackets in uplevel", "proc p {} {uplevel 1 \"" + built_brackets + "\"}; p", exhausted},
        Abandoned{"brackets in a child", "interp create c; interp eval c \"" + built_brackets + "\"", exhausted},
        Abandoned{"brackets in a safe child", "interp create -safe s; s eval \"" + built_brackets + "\"", exhausted},
        Abandoned{"brackets in a trace", "trace add variable v write {eval \"" + built_brackets + "\";#}; set v 1",
                  exhausted},
        Abandoned{"recursion through lsort -command",
                  "interp recursionlimit {} 100000000; proc f n {lsort -command [list g $n] {1 2}};"
                  " proc g {n a b} {f [incr n]; return 0}; f 0",
                  exhausted},
        // Each level goes deepest inside libc (the resolver's frames), where leaving is not safe.
        Abandoned{"recursion that goes deepest in libc",
                  "interp recursionlimit {} 100000000; proc f n {lsort -command [list g $n] {1 2}};"
                  " proc g {n a b} {catch {close [socket localhost 1]}; f [incr n]; return 0}; f 0",
                  exhausted}),
    [](const testing::TestParamInfo<Abandoned> &info) { return std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(Panic, EndsTheRow,
                         testing::Values(Abandoned{"a value past 2 GB",
                                                   "set s [string repeat x 1100000000]; append s $s; string length $s",
                                                   max_size}),
                         [](const testing::TestParamInfo<Abandoned> &info) { return std::to_string(info.index); });


#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED 1
#endif
#endif
#ifndef SANITIZED
// Tcl panics when its allocator gets nothing from the system: here under a limit on address space
// (the sanitizers need all the address space they ask for).
TEST(EndsTheRowOnPanic, WhenTclCannotAllocate) {
  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({"set n 1"}).value, "1");  // Tcl, the interpreter and the private stack are made
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    const rlim_t limit = static_cast<rlim_t>(test_support::proc_status_kb("self", "VmSize") + 300 * 1024) * 1024;
    const rlimit short_of_memory{limit, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &short_of_memory), 0);
    const fake_host::Row row = site.row({"set s [string repeat x 200000000]; while 1 {append s $s}"});
    ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
    EXPECT_EQ(row.error, 1);
    EXPECT_EQ(last_error().substr(0, 24), "Tcl panicked: unable to ") << last_error();
    carries_on(site);
  });
}
#endif

// The server reports its own crashes from its SIGSEGV handler: a fault that is not an overflow of
// the private stack still reaches it.
void crash_report(int /*signal*/) {
  std::fputs("the server's crash report\n", stderr);
  std::_Exit(3);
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
