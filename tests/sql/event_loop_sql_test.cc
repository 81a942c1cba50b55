// Tcl's event loop in a server that holds more than 1024 descriptors, as a busy one does, and in a
// script that opens that many itself: waits work, and the server and its sessions go on. The
// server runs with room for 1300 connections and 6000 descriptors for this test.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "test_support.h"

namespace {

using Connection = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
Connection connection() { return Connection(sql::connect(), mysql_close); }

long server_descriptors() {
  const std::string fds = "/proc/" + std::string(std::getenv("TCL_UDF_SERVER_PID")) + "/fd";
  long n = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(fds)) n++;
  return n;
}

std::string select_tcl(MYSQL *c, const std::string &script) {
  return sql::run(c, "SELECT TCL(" + test_support::quoted(script) + ")");
}

struct Case {
  const char *what;
  const char *script;
  const char *expected;
};

const Case waits[] = {
    {"after and vwait", "after 10 {set ::x 1}; vwait ::x; set ::x", "1"},
    {"update", "after 10 {set ::x 1}; after 30; update; set ::x", "1"},
    {"fileevent", "set f [open /dev/null]; fileevent $f readable {set ::x 1}; vwait ::x; close $f; set ::x", "1"},
    {"a listening socket and a client",
     "set s [socket -server {apply {{c a p} {set ::got [gets $c]; close $c}}} -myaddr 127.0.0.1 0]; "
     "set c [socket 127.0.0.1 [lindex [fconfigure $s -sockname] 2]]; puts $c hi; flush $c; "
     "vwait ::got; close $c; close $s; set ::got",
     "hi"},
};

TEST(EventLoop, ScriptsOwnDescriptors) {
  Connection c = connection();
  EXPECT_EQ(select_tcl(c.get(), "for {set i 0} {$i < 1100} {incr i} {lappend fs [open /dev/null]}; "
                                "fileevent [lindex $fs end] readable {set ::x 1}; after 2000 {set ::x 2}; vwait ::x; "
                                "foreach f $fs {close $f}; set ::x"),
            "1");
  EXPECT_EQ(select_tcl(c.get(), "expr 6*7"), "42");
  EXPECT_EQ(select_tcl(connection().get(), "expr 6*7"), "42");
}

// 1100 open connections before the first wait: every descriptor Tcl opens is above 1024.
TEST(EventLoop, ServerHoldingManyDescriptors) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<Connection> held;
  for (int i = 0; i < 1100; i++) held.push_back(connection());
  ASSERT_GT(server_descriptors(), 1100);
  Connection c = connection();
  for (const Case &w : waits) EXPECT_EQ(select_tcl(c.get(), w.script), w.expected) << w.what;
  // Tcl waits for a pending connect's descriptor itself when the script asks about the socket.
  const test_support::FullListener full;
  EXPECT_EQ(select_tcl(c.get(), "set c [socket -async 127.0.0.1 " + std::to_string(full.port) +
                                    "]; set e [fconfigure $c -error]; close $c; set e"),
            "");
  EXPECT_EQ(select_tcl(c.get(), "expr 6*7"), "42");
  EXPECT_EQ(select_tcl(held.front().get(), "after 10 {set ::x 1}; vwait ::x; expr 6*7"), "42");
  EXPECT_EQ(sql::run(held.back().get(), "SELECT 1 + 1"), "2");
}

}  // namespace
