// A thread that used TCL releases Tcl's per-thread data when it ends, after deleting the
// interpreters it still owns, and also after the library was closed (DROP FUNCTION) meanwhile.
// The library's calls of Tcl_FinalizeThread are watched (tcl_udf_observed).
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <sstream>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fake_host.h"

namespace {
std::atomic<int> finalized{0};
fake_host::CallSite *outlived;  // a call site whose thread ends before its TCL_deinit
}  // namespace

// The library's calls of Tcl, reported by its observed build (tests/observed_tcl.cc).
extern "C" __attribute__((visibility("default"))) void tcl_udf_observe(const char *call, const void * /*what*/,
                                                                      bool after) {
  if (std::string(call) == "Tcl_FinalizeThread" && !after) finalized++;
}

namespace {

TEST(ThreadExit, ReleasesTclDataOfFinishedThreadsOnly) {
  fake_host::on_server_thread([] {});
  EXPECT_EQ(finalized, 0) << "a thread that never used TCL";

  fake_host::on_server_thread([] {
    fake_host::CallSite site(1);
    EXPECT_EQ(site.row({"after 1; expr 1"}).value, "1");
  });
  EXPECT_EQ(finalized, 1);

  fake_host::on_server_thread([] {
    for (int i = 0; i < 3; i++) fake_host::CallSite site(1);
  });
  EXPECT_EQ(finalized, 2) << "once per thread, not per call site";

  fake_host::on_server_thread([] { outlived = new fake_host::CallSite(1); });
  EXPECT_EQ(finalized, 3) << "a thread whose call site outlives it";
  fake_host::on_server_thread([] { delete outlived; });  // as a thread closing a table does
  EXPECT_EQ(finalized, 3) << "a thread that only ended a call site";
}

// A thread that ends with an interpreter still open deletes it, which closes its channels: the
// pipelines' programs see their input end and are reaped.
TEST(ThreadExit, ClosesTheChannelsOfInterpretersItStillOwns) {
  std::string pids;
  fake_host::on_server_thread([&] {
    outlived = new fake_host::CallSite(1);
    pids = outlived->row({"set f [open |cat r+]; set g [open |cat r+]; set h [open |cat r+]; close $g; "
                          "list [pid $f] [pid $h]"}).value;
  });
  std::istringstream words(pids);
  for (pid_t pid = 0; words >> pid;) EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << pid;
  delete outlived;
}

// Last: it closes the library.
TEST(ThreadExit, ThreadEndingAfterTheLibraryWasClosed) {
  const int before = finalized;
  std::mutex m;
  std::condition_variable cv;
  bool used = false, closed = false;
  std::thread user([&] {
    {
      fake_host::CallSite site(1);
      EXPECT_EQ(site.row({"string repeat ab 2"}).value, "abab");
    }
    std::unique_lock<std::mutex> lock(m);
    used = true;
    cv.notify_all();
    cv.wait(lock, [&] { return closed; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return used; });
    fake_host::unload_library();
    closed = true;
    cv.notify_all();
  }
  user.join();  // its guard runs now
  EXPECT_EQ(finalized, before + 1);
}

}  // namespace
