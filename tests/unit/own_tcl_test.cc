// The library carries its own Tcl, with nothing of it exported: the system's libtcl loaded first
// and the project's other library loaded beside it never meet it, so each still leaves a row that
// nests too deeply (which needs its own count of Tcl's mutexes); its script library is its own,
// for children too; Debian's pure-Tcl packages and a stub-enabled C extension load into it.
#include <dlfcn.h>
#include <gtest/gtest.h>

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
  if (r.error == 0) return r.value;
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

}  // namespace
