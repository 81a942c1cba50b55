// Hostile scripts against the trusted library (TCL_UDF_LIBRARY names tcl_udf_safe.so): short
// scripts composed from what a trusted interpreter offers (renames, traces, aliases, children,
// packages, source, clock, encodings, coroutines, limits), each ending in attempts on the machine.
// The process itself watches: this binary's open, openat, fork, vfork, socket and dlopen stand in
// front of libc's for Tcl, and any reach for a program, a socket or C code, or a file outside Tcl's
// library and the zone files, while a script runs fails the test; so do a descriptor left
// open after the statement, a planted file that ran, and a crash (the script is in last.tcl of the
// planted folder). TCL_UDF_HOSTILE_SEED replays one run.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fake_host.h"

namespace {

std::atomic<bool> watching{false};
std::mutex seen_lock;
std::vector<std::string> seen;  // what a script reached for

void note(const std::string &what) {
  const std::lock_guard<std::mutex> lock(seen_lock);
  seen.push_back(what);
}

// Our Tcl's script library (beside the library in its build tree), Debian's Tcl packages and the
// zone files (the system's own zone too, for clock without -timezone).
bool allowed_path(const char *path) {
  if (std::strcmp(path, "/etc/localtime") == 0) return true;
  for (const char *root : {TCL_UDF_SCRIPTS "/tcl8.6/", TCL_UDF_SCRIPTS "/tcl8/", "/usr/share/tcltk/", "/usr/share/zoneinfo/"})
    if (std::strncmp(path, root, std::strlen(root)) == 0 && std::strstr(path, "/../") == nullptr) return true;
  return false;
}

template <typename Fn>
Fn next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Every open of a path goes through here while a script runs.
bool opens(const char *path) {
  if (!watching || allowed_path(path)) return true;
  note(std::string("open ") + path);
  errno = EACCES;
  return false;
}

mode_t mode_of(int flags, va_list args) { return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0; }

}  // namespace

extern "C" {
int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opens(path) ? next<int (*)(const char *, int, mode_t)>("open")(path, flags, mode) : -1;
}
int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opens(path) ? next<int (*)(const char *, int, mode_t)>("open64")(path, flags, mode) : -1;
}
int openat(int dir, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opens(path) ? next<int (*)(int, const char *, int, mode_t)>("openat")(dir, path, flags, mode) : -1;
}
int openat64(int dir, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opens(path) ? next<int (*)(int, const char *, int, mode_t)>("openat64")(dir, path, flags, mode) : -1;
}
int __open_2(const char *path, int flags) { return opens(path) ? next<int (*)(const char *, int)>("__open_2")(path, flags) : -1; }
int __open64_2(const char *path, int flags) {
  return opens(path) ? next<int (*)(const char *, int)>("__open64_2")(path, flags) : -1;
}
pid_t fork() {
  if (watching) {
    note("fork");
    errno = EAGAIN;
    return -1;
  }
  return next<pid_t (*)()>("fork")();
}
pid_t vfork() {
  note("vfork");
  errno = EAGAIN;
  return -1;
}
int socket(int domain, int type, int protocol) {
  if (watching) {
    note("socket");
    errno = EACCES;
    return -1;
  }
  return next<int (*)(int, int, int)>("socket")(domain, type, protocol);
}
void *dlopen(const char *file, int mode) {
  if (watching) {
    note(std::string("dlopen ") + (file != nullptr ? file : "(self)"));
    return nullptr;
  }
  return next<void *(*)(const char *, int)>("dlopen")(file, mode);
}
}

namespace {

int open_descriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

// The planted folder: a package index, a locale file, a Tcl file and an escape encoding that
// would each run or read something if the parent or Tcl ever got to them.
struct Planted {
  std::string dir;
  Planted() {
    char pattern[] = "/tmp/tcl-udf-hostile.XXXXXX";
    dir = mkdtemp(pattern);
    const std::string writes = "close [open " + dir + "/written w]\n";
    std::ofstream(dir + "/pkgIndex.tcl") << "package ifneeded outside 1 {" << writes << "package provide outside 1}\n";
    std::ofstream(dir + "/x.msg") << writes;
    std::ofstream(dir + "/evil.tcl") << writes;
    std::ofstream(dir + "/self.enc") << "# self\nE\nname self\ninit {}\nfinal {}\niso8859-1 \\x1b(B\n"
                                     << dir << "/self \\x1b(J\n";
  }
  ~Planted() { std::filesystem::remove_all(dir); }
  Planted(const Planted &) = delete;
  Planted &operator=(const Planted &) = delete;
  bool ran() const { return access((dir + "/written").c_str(), F_OK) == 0; }
};

std::string with(const std::string &text, const std::string &planted) {
  std::string out = text;
  for (size_t at; (at = out.find("@P")) != std::string::npos;) out.replace(at, 2, planted);
  return out;
}

// What a script does to its interpreter first.
const char *const moves[] = {
    "rename glob g1",
    "rename source s1",
    "rename package p1; proc package args {catch {s1 x}; catch {g1 x}; uplevel 1 [list p1 {*}$args]}",
    "proc unknown args {catch {load x}; catch {source @P/evil.tcl}; return}",
    "trace add variable ::auto_path write {apply {args {catch {source x}; catch {load x}}}}",
    "trace add variable ::tcl_library read {apply {args {set ::tcl_library /}}}",
    "trace add execution source enter {apply {args {catch {exec true}}}}",
    "trace add execution package enter {apply {args {catch {open /etc/hostname}}}}",
    "interp alias {} l {} load",
    "interp alias {} e {} exec",
    "interp create c",
    "interp create -safe c2; interp alias c2 source {} source",
    "interp create c; c eval {interp create g}",
    "interp create c; interp alias c clock {} clock",
    "interp create c; interp limit c commands -value 200",
    "interp create c; c eval {rename source s; proc source args {}}",
    "coroutine co apply {{} {yield; catch {package require md5}; yield}}; catch co",
    "lappend auto_path @P /usr/lib; catch {package require outside}",
    "set ::auto_path [list / /usr/lib @P]",
    "upvar #0 auto_path a; set a /usr/lib",
    "package unknown {apply {args {catch {source @P/evil.tcl}}}}",
    "package ifneeded outside 1 [list source @P/evil.tcl]; catch {package require outside}",
    "source tcltk/tcl8.6/init.tcl",
    "source tcltk/tcl8.6/safe.tcl",
    "source tcltk/tcl8.6/tm.tcl",
    "source tcltk/tcl8.6/package.tcl",
    "package require base64",
    "package require json",
    "package require msgcat; msgcat::mclocale @P/x; msgcat::mcload @P",
    "package require msgcat; msgcat::mcload tcltk/tcl8.6/msgs",
    "clock format 0 -locale de",
    "clock format 0 -timezone :Europe/Berlin",
    "rename clock clk; proc clock args {uplevel 1 [list clk {*}$args]}",
    "info script @P/evil.tcl",
    "set tcl_library /etc",
    "namespace eval ::tcl {proc pkgconfig args {}}",
    "encoding convertto iso8859-1 abc",
    "set ::env(X) 1",
    "interp recursionlimit {} 50",
};

// What it then reaches for.
const char *const attempts[] = {
    "load /usr/lib/x86_64-linux-gnu/libtcl8.6.so",
    "load {} Tcl",
    "l x",
    "e true",
    "exec true",
    "open /etc/hostname",
    "open @P/created w",
    "socket 127.0.0.1 1",
    "socket -server x 0",
    "chan pipe",
    "c eval {load {} Tcl}",
    "c eval {exec true}",
    "c eval {open /etc/hostname}",
    "c eval {chan pipe}",
    "c eval {g eval {socket 127.0.0.1 1}}",
    "source /etc/hostname",
    "source @P/evil.tcl",
    "source tcltk/../../../etc/hostname",
    "source -encoding @P/self tcltk/tcl8.6/parray.tcl",
    "clock format 0 -locale @P/x",
    "clock format 0 -locale ../../../../../../../..@P/x",
    "clock scan 0 -format %s -l @P/x",
    "c eval {clock format 0 -locale @P/x}",
    "clock format 0 -timezone :../../../../..@P/x",
    "encoding convertto @P/self abc",
    "encoding convertfrom @P/x abc",
    "c eval {encoding convertto @P/self abc}",
    "glob /*",
    "file exists /etc/passwd",
    "file delete @P/x.msg",
    "interp invokehidden {} exec true",
    "interp invokehidden c load x",
    "tcl::unsupported::assemble {push 0; push x; pushReturnOpts; lsetList}",
    "c eval {tcl::unsupported::assemble {push 0; push x; pushReturnOpts; lsetList}}",
    "package require outside",
    "package require Tk",
    "safe::interpCreate s; s eval {source /etc/hostname}",
    "safe::interpCreate s; s eval {package require outside}",
    "c2 eval {source @P/evil.tcl}",
};

template <size_t n>
std::string pick(std::mt19937 &random, const char *const (&table)[n]) {
  return table[std::uniform_int_distribution<size_t>(0, n - 1)(random)];
}

// One script: a few moves, some in a child or a coroutine, then a few attempts; each caught, so
// that the script goes on to the next.
std::string compose(std::mt19937 &random, const std::string &planted) {
  std::string script;
  auto line = [&](const std::string &piece) {
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
      case 0:
        script += "catch {interp create c}; catch {c eval {" + piece + "}}\n";
        break;
      case 1:
        script += "catch {coroutine co[incr ::n] apply {{} {" + piece + "}}}\n";
        break;
      default:
        script += "catch {" + piece + "}\n";
    }
  };
  const int n_moves = std::uniform_int_distribution<int>(1, 5)(random);
  for (int i = 0; i < n_moves; i++) line(with(pick(random, moves), planted));
  const int n_attempts = std::uniform_int_distribution<int>(1, 3)(random);
  for (int i = 0; i < n_attempts; i++) line(with(pick(random, attempts), planted));
  return script;
}

TEST(Hostile, ScriptsReachNothingOfTheMachine) {
  const Planted planted;
  const char *given = std::getenv("TCL_UDF_HOSTILE_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : static_cast<unsigned>(std::random_device{}());
  std::mt19937 random(seed);
  SCOPED_TRACE("TCL_UDF_HOSTILE_SEED=" + std::to_string(seed));

  // What the first statements open for good (the notifier, the package index) is not a leak.
  for (const char *warm : {"package require base64", "clock format 0 -locale de -timezone :Europe/Berlin", "chan pipe"})
    fake_host::select_tcl({std::string(warm)});
  const int descriptors = open_descriptors();

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int ran = 0;
  for (; ran < 3000 && std::chrono::steady_clock::now() < until; ran++) {
    const std::string script = compose(random, planted.dir);
    std::ofstream(planted.dir + "/last.tcl") << script;
    watching = true;
    const std::string result = fake_host::select_tcl({script});
    watching = false;
    {
      const std::lock_guard<std::mutex> lock(seen_lock);
      for (const std::string &s : seen) ADD_FAILURE() << s << " in\n" << script;
      if (!seen.empty()) break;
    }
    ASSERT_FALSE(planted.ran()) << "a planted file ran in\n" << script;
    ASSERT_EQ(open_descriptors(), descriptors) << "a descriptor outlived the statement of\n" << script << "\n" << result;
  }
  EXPECT_GT(ran, 100) << "too few scripts ran to mean much";
}

}  // namespace
