// The library carries its own Tcl, with nothing of it exported: the system's libtcl loaded first
// and the project's other library loaded beside it never meet it, so each still leaves a row that
// nests too deeply (which needs its own count of Tcl's mutexes); its script library is its own,
// for children too; Debian's pure-Tcl packages and a stub-enabled C extension load into it. A
// call site's interpreter is the one Tcl_Init makes, though made from init.tcl's text read once,
// unless TCL_LIBRARY names another library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_host.h"
#include "test_support.h"

using fake_host::select_tcl;

// The thread-storage table of our Tcl in the library loaded second, on a thread that ended:
// 16 bytes a thread that glibc clears before that library's Tcl_FinalizeThread finds them.
extern "C" const char *__lsan_default_suppressions() { return "leak:TSDTableCreate\n"; }

namespace {

std::string nested_brackets(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "list x" + std::string(static_cast<size_t>(depth), ']');
}

const std::string exhausted = "ERROR 1105: script nests too deeply: the stack for Tcl is exhausted";

// A row of call site `site`: its value, or "ERROR <message>" (the first line).
std::string value(fake_host::CallSite &site, const std::string &script) {
  fake_host::clear_reports();
  const fake_host::Row r = site.row({script});
  if (r.is_null == 0) return r.value;
  const std::string &message = fake_host::reports().back().message;
  return "ERROR 1105: " + message.substr(0, message.find('\n'));
}

TEST(OwnTcl, NeverMeetsTheSystemsNorTheOtherLibrarys) {
  // The system's libtcl, loaded first and in use, as another plugin of the server would.
  void *system = dlopen("libtcl8.6.so.0", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(system, nullptr) << dlerror();
  using Create = void *(*)();
  using Eval = int (*)(void *, const char *);
  using Result = const char *(*)(void *);
  auto create = reinterpret_cast<Create>(dlsym(system, "Tcl_CreateInterp"));
  auto eval = reinterpret_cast<Eval>(dlsym(system, "Tcl_Eval"));
  auto result = reinterpret_cast<Result>(dlsym(system, "Tcl_GetStringResult"));
  reinterpret_cast<void (*)(const char *)>(dlsym(system, "Tcl_FindExecutable"))(nullptr);
  void *theirs = create();
  ASSERT_EQ(eval(theirs, "info patchlevel"), 0);
  const std::string system_level = result(theirs);

  fake_host::on_server_thread([&] {
    fake_host::CallSite full(1);
    fake_host::CallSite trusted(1, STRING_RESULT, TCL_UDF_SAFE_PATH);
    EXPECT_EQ(value(full, "info patchlevel"), "8.6.16");
    EXPECT_EQ(value(trusted, "info patchlevel"), "8.6.16");
    for (fake_host::CallSite *site : {&full, &trusted}) {
      EXPECT_EQ(value(*site, nested_brackets(60000)), exhausted);
      EXPECT_EQ(value(*site, "string repeat ab 2"), "abab");
    }
  });
  ASSERT_EQ(eval(theirs, "list [info patchlevel] [expr {6 * 7}]"), 0);
  EXPECT_EQ(result(theirs), system_level + " 42");
}

struct Case {
  const char *what;
  std::string script;
  std::string expected;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class Loads : public testing::TestWithParam<Case> {};

TEST_P(Loads, IntoACallSite) { EXPECT_EQ(select_tcl({GetParam().script}), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    OwnTcl, Loads,
    testing::Values(
        Case{"its own script library, beside it", "info library", TCL_UDF_SCRIPTS "/tcl8.6"},
        Case{"its encodings", "encoding convertto cp1252 \u20ac", "\x80"},
        Case{"a child's script library", "interp create c; c eval {info exists auto_path}", "1"},
        Case{"its modules", "package require http", "2.9.8"},
        Case{"Debian's tcllib", "package require md5; md5::md5 -hex abc", "900150983CD24FB0D6963F7D28E17F72"},
        Case{"a stub-enabled C extension",
             std::string("load ") + TCL_UDF_TESTEXT + " Testext; list [package present testext] [testext::regexp_match ab ^a]",
             "1.0 1"}),
    [](const testing::TestParamInfo<Case> &info) { return test_support::case_name(info.param.what); });

// What a script can look at of its new interpreter, one item a line: every namespace (but TclOO's
// objects', numbered on each thread) with its commands, variables and procedures (arguments, defaults, bodies), the global variables but
// env, packages and their handler, module paths, encoding dirs, the library; [info script] and
// [info frame] in the file [lindex $args 0], sourced; the errorInfo of an error raised inside unknown; the
// frames of a procedure of init.tcl, which say where it was defined.
const char *const what_a_script_sees = R"tcl(
  proc ::namespaces ns {
    set all [list $ns]
    foreach child [lsort [namespace children $ns]] {
      if {![string match ::oo::Obj* $child]} { lappend all {*}[::namespaces $child] }
    }
    return $all
  }
  set ::seen {}
  foreach ns [::namespaces ::] {
    lappend ::seen $ns [lsort [info commands ${ns}::*]] [namespace eval $ns {::namespace export}]
    foreach p [lsort [info procs ${ns}::*]] {
      set formals {}
      foreach a [info args $p] { lappend formals [list $a {*}[expr {[info default $p $a d] ? [list $d] : {}}]] }
      lappend ::seen $p $formals [info body $p]
    }
    foreach v [lsort [info vars ${ns}::*]] {
      if {$v in {::env ::seen ::file}} continue
      if {[array exists $v]} { lappend ::seen $v [lsort -stride 2 -index 0 [array get $v]] }
      if {[info exists $v] && ![array exists $v]} { lappend ::seen $v [set $v] }
    }
  }
  lappend ::seen [lsort [package names]] [package unknown] [tcl::tm::path list] [encoding dirs] [info library]
  lappend ::seen [source [lindex $args 0]] [info script]
  rename ::auto_load ::kept_auto_load
  proc ::auto_load args { error "no index" }
  catch {no_such_command} message options
  lappend ::seen $message [dict get $options -errorinfo]
  rename ::auto_load {}
  rename ::kept_auto_load ::auto_load
  trace add execution ::auto_qualify enter {apply {args { lappend ::seen [info frame -2] }}}
  catch {no_such_command}
  set file [open [lindex $args 1] w]
  puts -nonewline $file [join $::seen \n]
  close $file
)tcl";

// What what_a_script_sees found in a new call site, with sourced naming the file to source.
std::string seen(const std::string &sourced) {
  const std::string out = testing::TempDir() + "seen-" + std::to_string(getpid()) + ".txt";
  fake_host::CallSite site(3);
  fake_host::clear_reports();
  const fake_host::Row r = site.row({what_a_script_sees, sourced, out});
  if (r.is_null != 0) return "ERROR " + fake_host::reports().back().message;
  std::ifstream in(out);
  std::string found{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(out.c_str());
  return found;
}

TEST(OwnTcl, InterpreterIsTheOneTclInitMakes) {
  const std::string sourced = testing::TempDir() + "sourced-" + std::to_string(getpid()) + ".tcl";
  std::ofstream(sourced) << "list [info script] \\\n  [info frame 0] [info frame]\n";
  // Tcl_Init itself, which takes the same library from TCL_LIBRARY.
  setenv("TCL_LIBRARY", TCL_UDF_SCRIPTS "/tcl8.6", 1);
  const std::string by_tcl_init = seen(sourced);
  unsetenv("TCL_LIBRARY");
  const std::string made = seen(sourced);
  EXPECT_NE(by_tcl_init.find("type source line 433 file " TCL_UDF_SCRIPTS "/tcl8.6/init.tcl"), std::string::npos);
  EXPECT_NE(by_tcl_init.find("(procedure \"::unknown\" line 22)"), std::string::npos);
  EXPECT_EQ(made, by_tcl_init);
  std::remove(sourced.c_str());
}

TEST(OwnTcl, InterpreterTakesTheLibraryThatTclLibraryNames) {
  const std::string library = testing::TempDir() + "library-" + std::to_string(getpid()) + "/tcl8.6";
  mkdir(library.substr(0, library.rfind('/')).c_str(), 0700);
  mkdir(library.c_str(), 0700);
  std::ofstream(library + "/init.tcl") << "set from_elsewhere 1\nsource " TCL_UDF_SCRIPTS "/tcl8.6/init.tcl\n";
  setenv("TCL_LIBRARY", library.c_str(), 1);
  EXPECT_EQ(select_tcl({"list $from_elsewhere [info library]"}), "1 " + library);
  unsetenv("TCL_LIBRARY");
  EXPECT_EQ(select_tcl({"info exists from_elsewhere"}), "0");
  std::remove((library + "/init.tcl").c_str());
  rmdir(library.c_str());
  rmdir(library.substr(0, library.rfind('/')).c_str());
}

}  // namespace
