// A call site whose entry points the server calls from several threads, as it does for generated
// columns and DEFAULT: every interpreter is used and deleted only on the thread that created it,
// a row on another thread or in a later statement starts afresh, and nothing is left behind.
// The library's calls of Tcl_CreateInterp and Tcl_DeleteInterp are watched (tcl_udf_observed).
#include <gtest/gtest.h>
#include <pthread.h>
#include <tcl.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fake_host.h"

namespace {
std::mutex interps_lock;
std::map<Tcl_Interp *, pthread_t> creators;  // live interpreters and the thread that made each
int created = 0;
int deleted_elsewhere = 0;
// The trusted library's call site is the safe child of a parent of its own, which its deletion
// deletes: the parent stands for both.
thread_local bool making_child = false;
}  // namespace

// The library's calls of Tcl, reported by its observed build (tests/observed_tcl.cc).
extern "C" __attribute__((visibility("default"))) void tcl_udf_observe(const char *call, const void *what, bool after) {
  const std::string name = call;
  auto *interp = static_cast<Tcl_Interp *>(const_cast<void *>(what));
  if (name == "Tcl_CreateSlave") {
    making_child = !after;
  } else if (name == "Tcl_CreateInterp" && after && !making_child) {
    const std::lock_guard<std::mutex> hold(interps_lock);
    creators[interp] = pthread_self();
    created++;
  } else if (name == "Tcl_DeleteInterp" && !after) {
    const std::lock_guard<std::mutex> hold(interps_lock);
    auto it = creators.find(interp);
    // The children of the call sites' interpreters are deleted with them and never come here.
    if (it != creators.end()) {
      if (pthread_equal(it->second, pthread_self()) == 0) deleted_elsewhere++;
      creators.erase(it);
    }
  }
}

namespace {

// A server thread that stays alive between the jobs it is given, as a connection's thread does.
class ServerThread {
 public:
  ServerThread() : thread([this] { serve(); }) {}
  ~ServerThread() {
    run(nullptr);
    thread.join();
  }
  ServerThread(const ServerThread &) = delete;
  ServerThread &operator=(const ServerThread &) = delete;

  // Runs job on this thread and waits for it; a null job ends the thread.
  void run(const std::function<void()> &job) {
    std::unique_lock<std::mutex> hold(m);
    next = job;
    pending = true;
    cv.notify_all();
    cv.wait(hold, [this] { return !pending; });
  }

 private:
  void serve() {
    for (;;) {
      std::unique_lock<std::mutex> hold(m);
      cv.wait(hold, [this] { return pending; });
      const std::function<void()> job = next;
      if (job) job();
      pending = false;
      cv.notify_all();
      if (!job) return;
    }
  }

  std::mutex m;
  std::condition_variable cv;
  std::function<void()> next;
  bool pending = false;
  std::thread thread;
};

size_t live() {
  const std::lock_guard<std::mutex> hold(interps_lock);
  return creators.size();
}

std::string value(fake_host::CallSite &site, const std::string &script) { return site.row({script}).value; }

TEST(Owner, RowsAndEndOnOtherThreadsThanThePreparation) {
  ServerThread opener, reader, closer;
  std::unique_ptr<fake_host::CallSite> site;
  opener.run([&] { site = std::make_unique<fake_host::CallSite>(1); });
  reader.run([&] {
    EXPECT_EQ(value(*site, "incr n"), "1") << "the opener's interpreter was used on another thread";
    EXPECT_EQ(value(*site, "incr n"), "2") << "state did not carry over the rows of one statement";
  });
  opener.run([&] { EXPECT_EQ(value(*site, "incr n"), "1") << "the reader's interpreter was used by the opener"; });
  closer.run([&] { site.reset(); });
  EXPECT_EQ(live(), 2U) << "the reader's and the opener's interpreters wait for their threads";
  opener.run([&] { fake_host::CallSite other(1); });  // the opener enters the library again
  EXPECT_EQ(live(), 1U);
  reader.run([&] { fake_host::CallSite other(1); });
  EXPECT_EQ(live(), 0U);
  EXPECT_EQ(deleted_elsewhere, 0);
}

TEST(Owner, LaterStatementStartsAfresh) {
  ServerThread connection;
  connection.run([&] {
    fake_host::CallSite site(1);
    EXPECT_EQ(value(site, "incr n"), "1");
    EXPECT_EQ(value(site, "incr n"), "2");
    fake_host::next_statement();
    EXPECT_EQ(value(site, "incr n"), "1") << "state crossed into the next statement";
    EXPECT_EQ(value(site, "incr n"), "2");
  });
  EXPECT_EQ(live(), 0U);
  EXPECT_EQ(deleted_elsewhere, 0);
}

TEST(Owner, ThreadEndsBeforeItsCallSite) {
  std::unique_ptr<fake_host::CallSite> site;
  const int before = created;
  fake_host::on_server_thread([&] { site = std::make_unique<fake_host::CallSite>(1); });
  EXPECT_EQ(live(), 0U) << "the ended thread left its interpreter behind";
  ServerThread reader;
  reader.run([&] { EXPECT_EQ(value(*site, "expr 6*7"), "42"); });
  fake_host::on_server_thread([&] { site.reset(); });
  reader.run([] {});
  EXPECT_EQ(live(), 1U) << "the reader's interpreter waits for the reader";
  reader.run([] { fake_host::CallSite other(1); });
  EXPECT_EQ(live(), 0U);
  EXPECT_EQ(created - before, 3);
  EXPECT_EQ(deleted_elsewhere, 0);
}

TEST(Owner, ManyThreadsAndStatementsLeaveNothing) {
  ServerThread a, b;
  for (int i = 0; i < 50; i++) {
    std::unique_ptr<fake_host::CallSite> site;
    a.run([&] { site = std::make_unique<fake_host::CallSite>(2); });
    b.run([&] {
      EXPECT_EQ(site->row({"lindex $args 0", "x"}).value, "x");
      fake_host::next_statement();
      EXPECT_EQ(site->row({"lindex $args 0", "y"}).value, "y");
    });
    (i % 2 == 0 ? a : b).run([&] { site.reset(); });
  }
  a.run([] { fake_host::CallSite other(1); });
  b.run([] { fake_host::CallSite other(1); });
  EXPECT_EQ(live(), 0U);
  EXPECT_EQ(deleted_elsewhere, 0);
}

}  // namespace
