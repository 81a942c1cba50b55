// No script changes what the server or other sessions see: each case runs one script on a
// connection and then looks, from another connection or at the server process itself, at what the
// script could have changed for everyone. Runs on a server of its own (tools/throwaway-server),
// started with LC_ALL=C.UTF-8 in its environment, which Tcl's start-up would take for LC_CTYPE.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "client.h"
#include "test_support.h"

namespace {

using Connection = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
using test_support::quoted;

const std::string server_pid = std::getenv("TCL_UDF_SERVER_PID") != nullptr ? std::getenv("TCL_UDF_SERVER_PID") : "";
const std::string server_dir = std::getenv("TCL_UDF_SERVER_DIR") != nullptr ? std::getenv("TCL_UDF_SERVER_DIR") : "";

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

std::string file_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The server's LC_ALL as the server itself would query it, asked through gdb.
std::string server_locale() {
  // The server's libraries as it sees them: it may run in a chroot.
  const std::string command = "gdb -batch -ex 'set sysroot /proc/" + server_pid + "/root' -ex 'attach " + server_pid +
                              "' -ex 'print (char *) setlocale(6, 0)' 2>/dev/null";
  std::unique_ptr<FILE, decltype(&pclose)> gdb(popen(command.c_str(), "r"), pclose);
  char line[4096];
  while (gdb != nullptr && std::fgets(line, sizeof line, gdb.get()) != nullptr) {
    const std::string s = line;
    if (s.rfind("$1 = ", 0) == 0) return s.substr(s.find('"'));
  }
  return "(gdb gave no answer)";
}

// Whether another session's table goes into the data directory and leaves it on DROP, and where
// a script finds itself.
std::string tables_in_data_directory() {
  const std::string ibd = server_dir + "/data/tcl_test/process_probe.ibd";
  std::string out = sql::run("CREATE TABLE tcl_test.process_probe (i INT) ENGINE=InnoDB");
  out += " made:" + std::to_string(exists(ibd));
  out += " " + sql::run("DROP TABLE tcl_test.process_probe");
  out += " left:" + std::to_string(exists(ibd));
  return out + " pwd:" + sql::run("SELECT TCL('pwd')");
}

// fds 0-2 of the server: what each names and its status flags.
std::string standard_fds() {
  std::string out;
  for (int fd = 0; fd < 3; fd++) {
    char target[4096] = {};
    const std::string fd_path = "/proc/" + server_pid + "/fd/" + std::to_string(fd);
    if (readlink(fd_path.c_str(), target, sizeof target - 1) < 0) std::snprintf(target, sizeof target, "closed");
    const std::string info = file_text("/proc/" + server_pid + "/fdinfo/" + std::to_string(fd));
    const size_t flags = info.find("flags:");
    out += std::string(target) + " " + (flags != std::string::npos ? first_line(info.substr(flags)) : "") + "; ";
  }
  return out;
}

// The error log's lines that a probe script wrote.
std::string probe_lines_in_error_log() {
  std::istringstream log(file_text(server_dir + "/error.log"));
  std::string out;
  for (std::string line; std::getline(log, line);)
    if (line.find("tcl-udf-probe") != std::string::npos) out += line + ";";
  return out;
}

// A program's signal mask and ignored signals, and whether SIGTERM ends it (within 5 s).
std::string stopped_by_sigterm(const std::string &pid) {
  std::istringstream status(file_text("/proc/" + pid + "/status"));
  std::string out;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + " ";
  if (out.empty()) return "no program " + pid;
  kill(std::stoi(pid), SIGTERM);
  for (int i = 0; i < 100; i++) {
    const std::string state = file_text("/proc/" + pid + "/stat");
    if (state.empty() || state.find(") Z ") != std::string::npos) return out + "stopped by SIGTERM";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(std::stoi(pid), SIGKILL);
  return out + "still running after SIGTERM";
}

struct Case {
  const char *what;
  std::string script;
  std::optional<std::string> result;  // the script's first line, where it matters
  // What the server or another session shows; given the script's connection and its value.
  std::function<std::string(MYSQL *, const std::string &)> look;
  std::optional<std::string> expected;  // what look() gives afterwards; unset: what it gave before
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class Process : public testing::TestWithParam<Case> {};

TEST_P(Process, SeesNoChange) {
  const Case &c = GetParam();
  Connection user(sql::connect(), mysql_close);
  const std::string before = c.expected ? *c.expected : c.look(user.get(), "");
  const std::string value = sql::run(user.get(), "SELECT TCL(" + quoted(c.script) + ")");
  if (c.result) {
    EXPECT_EQ(first_line(value), *c.result);
  }
  EXPECT_EQ(c.look(user.get(), value), before);
}

const std::string no_cd = "ERROR 1105: cd is not allowed here: it would change the database server's working directory";
const std::string no_signals = "SigBlk:\t0000000000000000 SigIgn:\t0000000000000000 stopped by SIGTERM";

// The locale case comes first: it must see the server before its first TCL().
INSTANTIATE_TEST_SUITE_P(
    Scripts, Process,
    testing::Values(
        Case{"the locale after Tcl's start-up", "expr 1", "1", [](MYSQL *, const std::string &) { return server_locale(); }, {}},
        Case{"cd", "cd /tmp", no_cd, [](MYSQL *, const std::string &) { return tables_in_data_directory(); }, {}},
        Case{"cd in a child", "interp create c; c eval {cd /tmp}", no_cd,
             [](MYSQL *, const std::string &) { return tables_in_data_directory(); }, {}},
        Case{"closing the standard channels", "close stdout; close stderr; close stdin", "",
             [](MYSQL *, const std::string &) { return standard_fds(); }, {}},
        Case{"non-blocking standard channels",
             "fconfigure stdin -blocking 0; fconfigure stdout -blocking 0; fconfigure stderr -blocking 0", "",
             [](MYSQL *, const std::string &) { return standard_fds(); }, {}},
        Case{"puts goes to the error log", "puts stderr tcl-udf-probe-err; puts stdout tcl-udf-probe-out; flush stdout", "",
             [](MYSQL *, const std::string &) { return probe_lines_in_error_log(); },
             "tcl-udf-probe-err;tcl-udf-probe-out;"},
        Case{"writing env(TZ)", "set env(TZ) Asia/Tokyo; clock format 0 -timezone :localtime", {},
             [](MYSQL *, const std::string &) {
               return sql::run("SELECT FROM_UNIXTIME(0), TIMESTAMPDIFF(HOUR, UTC_TIMESTAMP(), NOW())");
             },
             {}},
        Case{"array set env", "array set env {TZ Asia/Tokyo}; clock format 0 -timezone :localtime", {},
             [](MYSQL *, const std::string &) { return sql::run("SELECT FROM_UNIXTIME(0)"); }, {}},
        Case{"encoding system", "encoding system iso8859-1",
             "ERROR 1105: encoding system cannot be set here: it is the whole database server's",
             [](MYSQL *, const std::string &) { return sql::run("SELECT TCL('encoding system')"); }, {}},
        Case{"tcl_precision, on the same thread", "set tcl_precision 3",
             "ERROR 1105: tcl_precision cannot be set here: it holds for the server thread",
             [](MYSQL *user, const std::string &) { return sql::run(user, "SELECT TCL('expr {1/3.0}')"); }, {}},
        Case{"a started program", "exec sleep 300 &", {},
             [](MYSQL *, const std::string &pid) { return stopped_by_sigterm(pid); }, no_signals},
        Case{"a program started by open |", "set p [open {|sleep 300}]; fconfigure $p -blocking 0; pid $p", {},
             [](MYSQL *, const std::string &pid) { return stopped_by_sigterm(pid); }, no_signals}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

}  // namespace
