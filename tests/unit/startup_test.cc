// Tcl's process start-up: made once, with "mysqld", before the first interpreter, not by a
// refused call, and leaving the process's locale as it was. The library's calls of
// Tcl_FindExecutable and Tcl_CreateInterp are watched (tcl_udf_observed).
// This must be the first use of the library in its process, so it has a binary of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"

namespace {
std::atomic<int> start_ups{0};
std::atomic<bool> started{false};
std::atomic<int> interps{0};
std::atomic<int> interps_before_start{0};
std::string start_up_name;

// The environment asks for a UTF-8 locale, which Tcl's start-up would take for LC_CTYPE; the
// process itself (as the server) never set one.
const bool utf8_asked = setenv("LC_ALL", "C.UTF-8", 1) == 0;
}  // namespace

// The library's calls of Tcl, reported by its observed build (tests/observed_tcl.cc).
extern "C" __attribute__((visibility("default"))) void tcl_udf_observe(const char *call, const void *what, bool after) {
  const std::string name = call;
  if (name == "Tcl_FindExecutable" && !after) {
    start_ups++;
    start_up_name = what != nullptr ? static_cast<const char *>(what) : "(null)";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets the other threads pile up
  } else if (name == "Tcl_FindExecutable") {
    started = true;
  } else if (name == "Tcl_CreateInterp" && !after) {
    if (!started) interps_before_start++;
    interps++;
  }
}

namespace {

TEST(StartUp, OnceWithMysqldBeforeAnyInterpreter) {
  ASSERT_TRUE(utf8_asked);
  const std::string locale = std::setlocale(LC_ALL, nullptr);
  {
    fake_host::CallSite refused(0);
    EXPECT_FALSE(refused.prepared());
  }
  EXPECT_EQ(start_ups, 0) << "a refused call made the start-up";
  EXPECT_EQ(interps, 0) << "a refused call created an interpreter";

  constexpr int threads = 16;
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  std::vector<std::string> results(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(m);
        if (++waiting == threads) cv.notify_all();
        cv.wait(lock, [&] { return waiting == threads; });
      }
      fake_host::CallSite site(2);
      results[t] = site.row({"expr {[lindex $args 0] * 2}", std::to_string(t)}).value;
    });
  }
  for (auto &th : pool) th.join();

  EXPECT_EQ(start_ups, 1);
  EXPECT_EQ(start_up_name, "mysqld");
  EXPECT_EQ(interps_before_start, 0);
  EXPECT_EQ(interps, threads);
  for (int t = 0; t < threads; t++) EXPECT_EQ(results[t], std::to_string(2 * t));

  for (int i = 0; i < 3; i++) {
    fake_host::CallSite later(1);
    EXPECT_TRUE(later.prepared());
  }
  EXPECT_EQ(start_ups, 1);
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), locale);
}

}  // namespace
