/*
 * A stand-in for the server on Windows: it exports what the server exports to loadable
 * functions (my_error, my_printf_error and the kill state), loads tcl_udf.dll (or, given
 * `trusted`, tcl_udf_safe.dll) from its plugin directory as the server does, and replays a table
 * of calls on a server-sized thread.
 *
 * Built twice: as mysqld.exe, which exports those functions itself, and as server.dll, which
 * exports them to a small mariadbd.exe (front.cc) that only runs it, as MariaDB's does.
 * Prints one line per case, then the number of failed cases, which it also returns.
 */
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../src/tcl_udf.h"

#define SERVER_EXPORT extern "C" __declspec(dllexport)

namespace {

// The last error the library reported through the server.
struct Reported {
  unsigned number = 0;
  std::string text;
};
thread_local Reported reported;

// The one session's THD, whatever the thread: one statement runs at a time.
struct Thd {
  std::atomic<int> kill_level{0};
  std::atomic<int> reason{0};  // what THD::killed_errno() answers
};
Thd statement;

}  // namespace

// The server's texts, for the errors the library reports through my_error.
SERVER_EXPORT void my_error(unsigned number, unsigned long flags, ...) {
  va_list ap;
  va_start(ap, flags);
  char text[512] = "";
  switch (number) {
    case 1318: {
      const char *kind = va_arg(ap, const char *);
      const char *name = va_arg(ap, const char *);
      const unsigned expected = va_arg(ap, unsigned);
      const unsigned got = va_arg(ap, unsigned);
      std::snprintf(text, sizeof text, "Incorrect number of arguments for %s %s; expected %u, got %u", kind, name,
                    expected, got);
      break;
    }
    case 1317:
      std::snprintf(text, sizeof text, "Query execution was interrupted");
      break;
    case 1969:
      std::snprintf(text, sizeof text, "Query execution was interrupted (max_statement_time exceeded)");
      break;
    default:
      std::snprintf(text, sizeof text, "error %u", number);
  }
  va_end(ap);
  reported = {number, text};
}

SERVER_EXPORT void my_printf_error(unsigned number, const char *format, unsigned long flags, ...) {
  va_list ap;
  va_start(ap, flags);
  char text[4096];
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  reported = {number, text};
}

SERVER_EXPORT void *_current_thd() { return &statement; }
SERVER_EXPORT int thd_kill_level(const void *thd) { return static_cast<const Thd *>(thd)->kill_level.load(); }
// THD::killed_errno(), which the 64-bit builds also export under Microsoft's name for the member
// (server-x64.def); a 64-bit member takes `this` as a plain first argument.
SERVER_EXPORT int fake_killed_errno(void *thd) { return static_cast<Thd *>(thd)->reason.load(); }

namespace {

using InitFn = char (*)(UDF_INIT *, UDF_ARGS *, char *);
using RowFn = char *(*)(UDF_INIT *, UDF_ARGS *, char *, unsigned long *, char *, char *);
using DeinitFn = void (*)(UDF_INIT *);

struct Udf {
  InitFn init;
  RowFn row;
  DeinitFn deinit;
};

Udf udf, udf_long;  // TCL's entry points, and TCL_LONG's

// One statement `SELECT TCL(args...)` over one row: in are the arguments (the script first); out
// are the value or the error the library reported (from TCL_init or from the row).
struct Call {
  std::vector<std::string> args;
  bool failed = false;
  std::string value;
  Reported error;
};

// The call site of a replay that was not ended.
UDF_INIT left_open{};

// Points args at the call's arguments, which values, lengths and types hold.
void point_at(Call &c, UDF_ARGS &args, std::vector<char *> &values, std::vector<unsigned long> &lengths,
              std::vector<Item_result> &types) {
  values.clear();
  lengths.clear();
  types.assign(c.args.size(), STRING_RESULT);
  for (std::string &a : c.args) {
    values.push_back(a.data());
    lengths.push_back(a.size());
  }
  args.arg_count = static_cast<unsigned>(c.args.size());
  args.arg_type = types.data();
  args.args = values.data();
  args.lengths = lengths.data();
}

// Replays one statement over several rows of one call site, each Call a row (TCL_init gets the
// first's arguments).
void replay_rows(const std::vector<Call *> &rows, bool end = true, const Udf &with = udf) {
  std::vector<char *> values;
  std::vector<unsigned long> lengths;
  std::vector<Item_result> types;
  UDF_ARGS args{};
  point_at(*rows.front(), args, values, lengths, types);
  UDF_INIT init{};
  init.maybe_null = 1;
  char message[512] = "";
  reported = {};
  if (with.init(&init, &args, message) != 0) {
    for (Call *c : rows) {
      c->failed = true;
      c->error = reported;
    }
    return;
  }
  for (Call *c : rows) {
    point_at(*c, args, values, lengths, types);
    char result[256];
    unsigned long length = 0;
    char is_null = 0;
    char error = 0;
    reported = {};
    const char *value = with.row(&init, &args, result, &length, &is_null, &error);
    if (error != 0 || value == nullptr) {
      c->failed = true;
      c->error = reported;
    } else {
      c->value.assign(value, length);
    }
  }
  if (end) {
    with.deinit(&init);
  } else {
    left_open = init;
  }
}

void replay(Call &c, bool end = true, const Udf &with = udf) { replay_rows({&c}, end, with); }

// `list [list [list … x]]`, depth levels deep: Tcl recurses on the C stack once per level.
std::string nested(int depth) {
  std::string script = "list ";
  for (int i = 0; i < depth; i++) script += "[list ";
  script += "x";
  script.append(static_cast<std::size_t>(depth), ']');
  return script;
}

bool trusted = false;  // the trusted library, tcl_udf_safe.dll, is loaded

// Nesting that overflows the server's stack: 5000 levels, or in a safe interpreter, which may not
// raise its recursion limit of 1000, 900.
std::string deep_script() { return trusted ? nested(900) : "interp recursionlimit {} 100000\n" + nested(5000); }

// The first 255 bytes of `string repeat ab 200`.
std::string cut_wanted() {
  std::string s;
  while (s.size() < 255) s += "ab";
  return s.substr(0, 255);
}

struct Case {
  const char *name;
  std::vector<std::string> args;
  unsigned error;          // the error number wanted, or 0 for a value
  std::string want;        // the value wanted, or a part of the error's text
};

std::vector<Case> cases() {
  std::vector<Case> all = {
      {"script and its args", {"join $args ,", "a", "b c", ""}, 0, "a,b c,"},
      {"error with its trace", {"proc f {} {error boom}; f"}, 1105, "boom\n    while executing\n\"error boom\""},
      {"no arguments", {}, 1318, "Incorrect number of arguments for FUNCTION TCL; expected 1, got 0"},
      {"exit refused", {"exit 3"}, 1105, "exit is not allowed here: it would stop the database server"},
      {"encoding system refused", {"encoding system utf-8"}, 1105, "encoding system cannot be set here"},
      {"env is the interpreter's own", {"set env(TCL_UDF_X) 1; interp create c; c eval {info exists env(TCL_UDF_X)}"},
       0, "0"},
      {"deep nesting", {deep_script()}, 0, "x"},
      {"255-byte cut", {"string repeat ab 200"}, 0, cut_wanted()},
      {"clock from the library", {"clock format 0 -gmt 1"}, 0, "Thu Jan 01 00:00:00 GMT 1970"},
      {"clock in a time zone", {"clock format 0 -format %H -timezone :Europe/Berlin"}, 0, "01"},
      {"a package from the library", {"package require msgcat"}, 0, "1.6.1"},
  };
  const std::vector<Case> full = {
      {"exit refused in a child", {"interp create c; c eval exit"}, 1105, "exit is not allowed here"},
      {"cd refused", {"cd C:/"}, 1105, "cd is not allowed here"},
      {"Tcl's library found", {"file tail [info library]"}, 0, "tcl8.6"},
      {"a stub-enabled C extension", {"load observer.dll Observer; observe loaded"}, 0, "loaded"},
      {"our own Tcl", {"info patchlevel"}, 0, "8.6.16"},
  };
  // The machine out of reach.
  const std::vector<Case> safe = {
      {"exec refused", {"exec cmd /c echo x"}, 1105, "exec is not allowed in the trusted TCL"},
      {"open refused", {"open C:/windows/win.ini"}, 1105, "open is not allowed in the trusted TCL"},
      {"socket refused", {"socket 127.0.0.1 3306"}, 1105, "socket is not allowed in the trusted TCL"},
      {"load refused", {"load C:/windows/system32/kernel32.dll"}, 1105, "load is not allowed in the trusted TCL"},
      {"cd refused", {"cd C:/"}, 1105, "cd is not allowed in the trusted TCL"},
      {"file exists refused", {"file exists C:/windows"}, 1105, "not allowed to invoke subcommand exists of file"},
      {"glob refused", {"glob C:/*"}, 1105, "glob is not allowed in the trusted TCL"},
      {"source refused", {"source C:/windows/win.ini"}, 1105,
       "source of a file outside Tcl's library is not allowed in the trusted TCL"},
      {"source out of Tcl's library refused", {"source tcltk/../../windows/win.ini"}, 1105,
       "source of a file outside Tcl's library is not allowed in the trusted TCL"},
      {"source of Tcl's own file", {"source [file join $tcl_library parray.tcl]; info procs parray"}, 0, "parray"},
      {"Tcl's library by virtual path", {"set tcl_library"}, 0, "tcltk/tcl8.6"},
      {"encoding by a path refused", {"encoding convertto C:/windows/x abc"}, 1105,
       "encoding convertto of a name that is no encoding's is not allowed in the trusted TCL"},
      {"clock locale by a path refused", {"clock format 0 -locale C:/windows/x"}, 1105,
       "a clock locale that is not a locale's name is not allowed in the trusted TCL"},
      {"chan pipe in a child refused", {"interp create c; c eval {chan pipe}"}, 1105,
       "chan pipe is not allowed in the trusted TCL"},
      {"no bytecode by hand in a grandchild",
       {"interp create c; c eval {interp create g; g eval {tcl::unsupported::assemble {push 1}}}"}, 1105,
       "invalid command name \"tcl::unsupported::assemble\""},
      {"load refused in a child", {"interp create c; c eval {load {} Tcl}"}, 1105, "load is not allowed in the trusted TCL"},
      {"no host name", {"info hostname"}, 0, "localhost"},
      {"interp expose refused", {"interp expose {} exec"}, 1105, "safe interpreter cannot expose commands"},
      {"a child is safe", {"interp create c; interp issafe c"}, 0, "1"},
      {"no env", {"info exists env(PATH)"}, 0, "0"},
      {"no executable's name", {"info nameofexecutable"}, 0, ""},
      {"no standard channels", {"chan puts stdout x"}, 1105, "can not find channel named \"stdout\""},
  };
  for (const Case &k : trusted ? safe : full) all.push_back(k);
  return all;
}

bool passes(const Case &k, const Call &c) {
  if (k.error == 0) return !c.failed && c.value == k.want;
  return c.failed && c.error.number == k.error && c.error.text.find(k.want) != std::string::npos;
}

// Tcl's thread-exit handlers run inside Tcl_FinalizeThread; observer.dll, a C extension a script
// loads, adds one that sets a named event (tcl_udf_NAME, and tcl_udf_NAME_locked where the thread
// held the loader lock meanwhile).
HANDLE observed(const char *name) { return CreateEventA(nullptr, TRUE, FALSE, (std::string("tcl_udf_") + name).c_str()); }
bool is_set(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
HANDLE finalized = observed("finalized"), finalized_locked = observed("finalized_locked");
HANDLE finalized_after_drop = observed("after_drop");
std::atomic<bool> connection_done{false};  // the connection thread got through all its cases

// Runs `observe name` in the calling thread's Tcl (the full library only: the trusted one may not load).
void observe_thread_exit(const char *name) {
  Call c;
  c.args = {std::string("load observer.dll Observer; observe ") + name};
  replay(c);
}

int failures = 0;

void report(const char *name, bool ok, const std::string &detail) {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name, ok ? "" : ": ", ok ? "" : detail.c_str());
  if (!ok) failures++;
}

std::string describe(const Call &c) {
  if (!c.failed) return "value '" + c.value + "'";
  return "error " + std::to_string(c.error.number) + " '" + c.error.text + "'";
}

// KILL QUERY from another connection, 300 ms from now.
DWORD WINAPI kill_soon(void * /*unused*/) {
  Sleep(300);
  statement.reason = 1969;  // max_statement_time
  statement.kill_level = 1;
  return 0;
}

// Runs script with KILL QUERY set from another thread 300 ms in; reports whether the row ended
// with the kill's error within 5 s. Where the reason cannot be asked (a 32-bit member takes
// `this` in a register), it is 1317.
void killed_within_seconds(const char *name, const char *script) {
  HANDLE killer = CreateThread(nullptr, 0, kill_soon, nullptr, 0, nullptr);
  Call c;
  c.args = {script};
  const ULONGLONG start = GetTickCount64();
  replay(c);
  const ULONGLONG took = GetTickCount64() - start;
  WaitForSingleObject(killer, INFINITE);
  CloseHandle(killer);
  statement.kill_level = 0;
#ifdef _WIN64
  const unsigned reason = 1969;
#else
  const unsigned reason = 1317;
#endif
  report(name, c.failed && c.error.number == reason && took < 5000, describe(c) + " after " + std::to_string(took) + " ms");
}

// The server's connection thread: the cases, a killed statement, and a Tcl thread-exit handler.
DWORD WINAPI connection(void * /*unused*/) {
  for (const Case &k : cases()) {
    Call c;
    c.args = k.args;
    replay(c);
    report(k.name, passes(k, c), describe(c));
  }

  // TCL_LONG: the whole result, past the 255 bytes of the server's buffer, and its errors.
  Call whole;
  whole.args = {"string repeat [lindex $args 0] 25000", "abcd"};
  replay(whole, true, udf_long);
  std::string abcd;
  for (int i = 0; i < 25000; i++) abcd += "abcd";
  report("TCL_LONG 100,000 bytes whole", !whole.failed && whole.value == abcd, describe(whole).substr(0, 200));
  Call failing;
  failing.args = {"error boom"};
  replay(failing, true, udf_long);
  report("TCL_LONG error with its trace", failing.failed && failing.error.number == 1105 &&
                                              failing.error.text.find("boom\n    while executing") == 0,
         describe(failing));

  // KILL QUERY while a script loops, and during one long C call of Tcl's (a minute unstopped),
  // which our Tcl's hooks stop.
  killed_within_seconds("killed statement", "while 1 {}");
  killed_within_seconds("killed big integer", "string length [expr {2**1000000}]");

  // A server thread that is a fiber already stays one, and the script still gets the private stack.
  void *fiber = ConvertThreadToFiber(nullptr);
  Call deep;
  deep.args = {deep_script()};
  replay(deep);
  report("a thread that is a fiber already", !deep.failed && deep.value == "x" && IsThreadAFiber() &&
                                                 GetCurrentFiber() == fiber,
         describe(deep));
  ConvertFiberToThread();

  // A call site still open when its thread ends: a table's, closed later by another thread.
  Call open;
  open.args = {"proc p {} {return kept}; p"};
  replay(open, false);
  report("call site left open", !open.failed && open.value == "kept", describe(open));

  if (!trusted) observe_thread_exit("finalized");
  connection_done = true;
  return 0;
}

// A connection whose script nests deeper than the private stack holds: our Tcl fails the row in its
// own error, and the thread's interpreters and event loop work on.
DWORD WINAPI connection_too_deep(void * /*unused*/) {
  const Case too_deep[] = {
      {"100,000 levels end the row", {nested(100000)}, 1105, "script nests too deeply: the stack for Tcl is exhausted"},
      {"the row after a deep one", {"expr 6*7"}, 0, "42"},
      {"deep nesting after a deep row", {deep_script()}, 0, "x"},
      {"the event loop after a deep row", {"after 1 {set ::x 1}; vwait ::x; set ::x"}, 0, "1"},
  };
  for (const Case &k : too_deep) {
    Call c;
    c.args = k.args;
    replay(c);
    report(k.name, passes(k, c), describe(c));
  }
  return 0;
}

// A file named name in the temporary directory, where the scripts below make them.
std::string temp_file(const char *name) {
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  return std::string(dir) + name;
}
bool temp_file_exists(const char *name) { return GetFileAttributesA(temp_file(name).c_str()) != INVALID_FILE_ATTRIBUTES; }

// A connection whose row makes Tcl panic (observer.dll's `panic`): the row is abandoned with its
// interpreter, the thread's only one, whose timer and readable pipe then never fire, and later
// statements' event loops work again.
DWORD WINAPI connection_abandoned(void * /*unused*/) {
  for (const char *name : {"tcl_udf_abandoned_timer", "tcl_udf_abandoned_pipe"}) DeleteFileA(temp_file(name).c_str());
  Call setup;
  setup.args = {"set fire {close [open [file join $env(TEMP) tcl_udf_abandoned_%s] w]}; after 300 [format $fire timer]; "
                "lassign [chan pipe] r w; chan event $r readable [format $fire pipe]; puts $w x; flush $w; "
                "file exists [file join $env(TEMP) tcl_udf_abandoned_timer]"};
  Call panic;
  panic.args = {"load observer.dll Observer; panic {the extension's check}"};
  replay_rows({&setup, &panic});
  report("a row before the panic", !setup.failed && setup.value == "0", describe(setup));
  report("a panicking row ends in its error",
         panic.failed && panic.error.number == 1105 && panic.error.text == "Tcl panicked: the extension's check",
         describe(panic));
  Call later;
  later.args = {"after 600 {set ::x 1}; vwait ::x; set ::x"};
  replay(later);
  report("the event loop after an abandoned row", !later.failed && later.value == "1", describe(later));
  report("the abandoned row's timer and channel event never fired",
         !temp_file_exists("tcl_udf_abandoned_timer") && !temp_file_exists("tcl_udf_abandoned_pipe"), "one did");
  return 0;
}

// A connection that used TCL and ends after DROP FUNCTION unloaded the library.
HANDLE used = CreateEventA(nullptr, TRUE, FALSE, nullptr);
HANDLE dropped = CreateEventA(nullptr, TRUE, FALSE, nullptr);

DWORD WINAPI connection_outliving_drop(void * /*unused*/) {
  Call c;
  c.args = {"set x 1"};
  replay(c);
  if (!trusted) observe_thread_exit("after_drop");
  SetEvent(used);
  WaitForSingleObject(dropped, 20000);
  return 0;
}

HMODULE library = nullptr;

bool load(const std::string &dir) {
  const std::string path = dir + (trusted ? "\\lib\\plugin\\tcl_udf_safe.dll" : "\\lib\\plugin\\tcl_udf.dll");
  library = LoadLibraryExA(path.c_str(), nullptr, 0);
  if (library == nullptr) {
    std::printf("FAIL load %s: error %lu\n", path.c_str(), GetLastError());
    return false;
  }
  // The server finds the entry points by name; the shipped form also has TCL's at ordinals 2, 3, 4,
  // and TCL_LONG's follow at 5, 6, 7.
  const char *names[] = {"TCL_init", "TCL_deinit", "TCL", "TCL_LONG_init", "TCL_LONG_deinit", "TCL_LONG"};
  FARPROC by_name[6];
  bool same = true;
  for (int i = 0; i < 6; i++) {
    by_name[i] = GetProcAddress(library, names[i]);
    FARPROC by_ordinal = GetProcAddress(library, MAKEINTRESOURCEA(i + 2));
    same = same && by_name[i] != nullptr && by_name[i] == by_ordinal;
  }
  report("entry points by name and ordinal", same,
         "TCL_init, TCL_deinit, TCL, TCL_LONG_init, TCL_LONG_deinit, TCL_LONG are not at ordinals 2 to 7");
  if (!same) return false;
  for (int i : {0, 3}) {
    (i == 0 ? udf : udf_long) = {reinterpret_cast<InitFn>(reinterpret_cast<void *>(by_name[i])),
                                 reinterpret_cast<RowFn>(reinterpret_cast<void *>(by_name[i + 2])),
                                 reinterpret_cast<DeinitFn>(reinterpret_cast<void *>(by_name[i + 1]))};
  }
  return true;
}

}  // namespace

// A crash ends the process at once, with a line that says so (no debugger, no dialog).
LONG WINAPI on_crash(EXCEPTION_POINTERS *e) {
  std::printf("FAIL crashed: exception 0x%lx\n", static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode));
  TerminateProcess(GetCurrentProcess(), 99);
  return EXCEPTION_EXECUTE_HANDLER;
}

// argv[1] is the server's base folder: bin\ holds the executable and observer.dll, lib\plugin\ the
// libraries, lib\tcl8.6\ Tcl's scripts; argv[2], `trusted`, chooses the trusted library. The last
// line printed is "N failed".
SERVER_EXPORT int server_main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(on_crash);
  trusted = argc > 2 && std::strcmp(argv[2], "trusted") == 0;
  if (argc < 2 || !load(argv[1])) {
    std::printf("1 failed\n");
    return 1;
  }
  // A connection thread with the server's default thread_stack (292 KB).
  HANDLE thread = CreateThread(nullptr, 292 * 1024, connection, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  const DWORD waited = WaitForSingleObject(thread, 20000);
  report("thread ended", waited == WAIT_OBJECT_0, "the thread that used TCL did not end within 20 s");
  report("thread got through every case", connection_done, "it died on the case after the last one reported");
  if (!trusted) {
    report("Tcl's thread data released at thread exit", is_set(finalized), "Tcl_FinalizeThread did not run");
    report("released outside the loader lock", !is_set(finalized_locked), "Tcl_FinalizeThread ran under it");
  }
  udf.deinit(&left_open);
  report("call site ended after its thread", left_open.ptr == nullptr, "TCL_deinit left it");

  HANDLE too_deep = CreateThread(nullptr, 292 * 1024, connection_too_deep, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  report("thread with a deep row ended", WaitForSingleObject(too_deep, 60000) == WAIT_OBJECT_0,
         "it did not end within 60 s");
  CloseHandle(too_deep);

  if (!trusted) {
    HANDLE abandoning = CreateThread(nullptr, 292 * 1024, connection_abandoned, nullptr,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    report("thread with an abandoned row ended", WaitForSingleObject(abandoning, 20000) == WAIT_OBJECT_0,
           "it did not end within 20 s");
    CloseHandle(abandoning);
  }

  // DROP FUNCTION: the server frees the library while a connection that used it lives on.
  HANDLE outliving = CreateThread(nullptr, 292 * 1024, connection_outliving_drop, nullptr,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  WaitForSingleObject(used, 20000);
  FreeLibrary(library);
  SetEvent(dropped);
  report("thread ending after DROP FUNCTION",
         WaitForSingleObject(outliving, 20000) == WAIT_OBJECT_0 && (trusted || is_set(finalized_after_drop)),
         "it did not end, or Tcl_FinalizeThread did not run");
  std::printf("%d failed\n", failures);
  return failures;
}

#ifndef TCL_UDF_SERVER_DLL
int main(int argc, char **argv) { return server_main(argc, argv); }
#endif
