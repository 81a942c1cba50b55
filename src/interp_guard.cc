/*
 * The server is one process shared by every session, and Tcl assumes a process of its own. The
 * library's stance: a script may use everything its interpreter owns (variables, procedures,
 * files, sockets, the programs it starts), but nothing that changes the process for the server or
 * for other sessions. In the call site's interpreter and every one created from it:
 *   - what would change process-wide (or, for tcl_precision, thread-wide) settings is refused
 *     with a Tcl error: `refusals` below, and tcl_precision's trace;
 *   - `env` is the interpreter's own copy of the server's environment;
 *   - the standard channels write to the server's fds 0-2 but cannot close or reconfigure them
 *     (std_channels.h);
 *   - programs started by exec and open | begin with default signal handling and an empty mask;
 *   - the kill state is watched (kill_check.h), also in channel I/O and while waiting for the
 *     programs a script started (killable_channels.h);
 *   - nothing a script opens outlives its statement: what Tcl would still flush in the background
 *     and a channel a script put in a standard slot are closed, and programs started with
 *     `exec ... &` that have ended are reaped (last_deleted());
 *   - zlib's decompressing commands fail rather than crash on data that inflates past 2 GB
 *     (zlib_guard.h);
 *   - a regular expression whose compiling alone would run for seconds fails with a Tcl error
 *     (regexp_guard.h).
 * Tcl's start-up leaves the server's locale as it found it and puts the library's notifier in place
 * of Tcl's (notifier.h). A Tcl panic within a row where no Tcl mutex is held abandons the row
 * (private_stack::abandon_running), and `update` and `vwait` are refused on that thread until its
 * other interpreters are gone (last_deleted()); any other panic ends the process and says so in
 * the error log. Extensions (load, package require) are C code of their own and outside all of
 * this. docs/server-process.md lists each effect.
 * The trusted library's interpreters (create_trusted) are Tcl's safe ones besides, with the
 * trusted rows of the same table and the confined reads of trusted_base.h, and reach nothing of the
 * machine: see there and README.md's Security.
 */
#include "interp_guard.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>  // environ

#include <csignal>
#endif

#include <tclHooks.h>

#include "guards.h"
#include "kill_check.h"
#include "killable_channels.h"
#include "notifier.h"
#include "private_stack.h"
#include "script_library.h"
#include "std_channels.h"
#include "trusted_base.h"
#include "zlib_guard.h"

namespace interp_guard {
namespace {

bool always(int /*objc*/, Tcl_Obj *const /*objv*/[]) { return true; }
// The thread's abandonments whose events last_deleted() has dropped.
thread_local unsigned long events_dropped_for = 0;
// The thread's event queue may hold timers and handlers of an abandoned interpreter.
bool after_abandonment(int /*objc*/, Tcl_Obj *const /*objv*/[]) {
  return private_stack::abandonments() != events_dropped_for;
}
// For the commands behind `encoding system ?name?` and `encoding dirs ?list?`.
bool sets_value(int objc, Tcl_Obj *const /*objv*/[]) { return objc > 1; }

// For `timerate ?-direct? ?-overhead double? ?-calibrate? script ...`: Tcl keeps the overhead that
// -calibrate measures in one variable for the whole process.
bool calibrates(int objc, Tcl_Obj *const objv[]) {
  for (int i = 1; i < objc - 1; i++) {
    const char *word = Tcl_GetString(objv[i]);
    if (std::strcmp(word, "-calibrate") == 0) return true;
    if (std::strcmp(word, "-overhead") == 0)
      i++;
    else if (std::strcmp(word, "-direct") != 0)
      return false;
  }
  return false;
}

// Whether the interpreters made here are the trusted library's: every one a script reaches then
// is a safe interpreter (the call site's and its children, at any depth).
#ifdef TCL_UDF_TRUSTED
constexpr bool trusted_library = true;
#else
constexpr bool trusted_library = false;
#endif

bool without_arguments(int objc, Tcl_Obj *const /*objv*/[]) { return objc == 1; }
// For `encoding convertto|convertfrom ?name? data`: a name that is no encoding's would be read
// as a path (name.enc) in every encoding directory.
bool names_no_encoding(int objc, Tcl_Obj *const objv[]) { return objc == 3 && !trusted_base::is_encoding_name(objv[1]); }

struct Refusal {
  const char *command;  // the exposed command
  const char *hidden;   // its name where a safe interpreter hides it, or null
  bool (*refused)(int objc, Tcl_Obj *const objv[]);
  const char *message;  // the error; for a row without a code, the answer given in the command's place
  const char *code;     // the error code is TCL UDF <code> <detail>
  const char *detail;
  bool trusted_only;    // only in the trusted library, where a missing command is made to refuse too
};

// Every interpreter's rows come first, so that a trusted row's refusal of the same command is
// the one that answers.
const Refusal refusals[] = {
    {"::exit", "exit", always, "exit is not allowed here: it would stop the database server", "EXIT", nullptr, false},
    {"::cd", "cd", always, "cd is not allowed here: it would change the database server's working directory",
     "CD", nullptr, false},
    {"::tcl::encoding::system", nullptr, sets_value,
     "encoding system cannot be set here: it is the whole database server's", "ENCODING", nullptr, false},
    {"::tcl::encoding::dirs", "tcl:encoding:dirs", sets_value,
     "encoding dirs cannot be set here: it is the whole database server's", "ENCODING", nullptr, false},
    {"::tcl::unsupported::timerate", nullptr, calibrates,
     "timerate -calibrate is not allowed here: it would change every session's timerate", "TIMERATE", nullptr, false},
    {"::update", nullptr, after_abandonment,
     "update is not allowed here: a script abandoned on this server thread left events that must not run",
     "EVENTS", nullptr, false},
    {"::vwait", nullptr, after_abandonment,
     "vwait is not allowed here: a script abandoned on this server thread left events that must not run",
     "EVENTS", nullptr, false},
    // The trusted library: what reaches the machine (programs, files, sockets, C code, the server's
    // file descriptors) is refused by name; what tells of it answers for no machine.
    {"::exec", nullptr, always, "exec is not allowed in the trusted TCL", "TRUSTED", "exec", true},
    {"::open", nullptr, always, "open is not allowed in the trusted TCL", "TRUSTED", "open", true},
    {"::socket", nullptr, always, "socket is not allowed in the trusted TCL", "TRUSTED", "socket", true},
    {"::load", nullptr, always, "load is not allowed in the trusted TCL", "TRUSTED", "load", true},
    {"::unload", nullptr, always, "unload is not allowed in the trusted TCL", "TRUSTED", "unload", true},
    {"::pwd", nullptr, always, "pwd is not allowed in the trusted TCL", "TRUSTED", "pwd", true},
    {"::cd", nullptr, always, "cd is not allowed in the trusted TCL", "TRUSTED", "cd", true},
    {"::fconfigure", nullptr, always, "fconfigure is not allowed in the trusted TCL", "TRUSTED", "fconfigure", true},
    {"::glob", nullptr, always, "glob is not allowed in the trusted TCL", "TRUSTED", "glob", true},
    {"::tcl::chan::pipe", nullptr, always, "chan pipe is not allowed in the trusted TCL", "TRUSTED", "chan pipe", true},
    {"::tcl::encoding::convertto", nullptr, names_no_encoding,
     "encoding convertto of a name that is no encoding's is not allowed in the trusted TCL", "TRUSTED", "encoding",
     true},
    {"::tcl::encoding::convertfrom", nullptr, names_no_encoding,
     "encoding convertfrom of a name that is no encoding's is not allowed in the trusted TCL", "TRUSTED",
     "encoding", true},
    {"::pid", nullptr, without_arguments, "0", nullptr, nullptr, true},
    {"::tcl::info::hostname", nullptr, always, "localhost", nullptr, nullptr, true},
    {"::tcl::info::nameofexecutable", nullptr, always, "", nullptr, nullptr, true},
};

// The commands that start programs, exposed and hidden alike.
const char *const starters[] = {"exec", "open"};

const char *const precision_refused = "tcl_precision cannot be set here: it holds for the server thread";

// Tcl 8.6's record of a command (tclInt.h's Command, the same in every 8.6 release), as far as the
// NR procedure, which Tcl_CmdInfo leaves out.
struct TclCommand {
  void *hash_entry_and_namespace[2];   // cppcheck-suppress unusedStructMember
  int ref_count_and_epoch[2];          // cppcheck-suppress unusedStructMember
  void *compile;
  void *procs_and_their_data[6];       // cppcheck-suppress unusedStructMember
  int flags;                           // cppcheck-suppress unusedStructMember
  void *import_refs_and_traces[2];     // cppcheck-suppress unusedStructMember
  Tcl_ObjCmdProc *nr_proc;
};

// A command replaced by one of ours, and what ours needs.
struct Wrapped {
  Tcl_CmdInfo real;
  Tcl_ObjCmdProc *real_nr;  // the replaced command's NR procedure, or null where it has none
  Tcl_ObjCmdProc *ours;     // our NR procedure
  const Refusal *refusal;
};

// How many program starts the calling thread is inside.
thread_local int starting = 0;

void fit(Tcl_Interp *interp);

void free_wrapped(ClientData data) { Tcl_Free(static_cast<char *>(data)); }

// Our command called from C rather than by Tcl's evaluation: our NR procedure, run to the end.
int call_ours(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  return Tcl_NRCallObjProc(interp, static_cast<const Wrapped *>(data)->ours, data, objc, objv);
}

// Replaces command `name` in interp by ours, an NR procedure (so that a coroutine can still yield
// inside the replaced command, `interp invokehidden` say), which gets the replaced command's info.
// Returns false, doing nothing, where there is no such command. The commands replaced have no
// delete procedure.
bool wrap(Tcl_Interp *interp, const char *name, Tcl_ObjCmdProc *ours, const Refusal *refusal) {
  Tcl_Command token = Tcl_FindCommand(interp, name, nullptr, 0);
  if (token == nullptr) return false;
  auto *w = reinterpret_cast<Wrapped *>(Tcl_Alloc(sizeof(Wrapped)));
  Tcl_GetCommandInfoFromToken(token, &w->real);
  const auto *command = reinterpret_cast<const TclCommand *>(token);
  w->real_nr = command->nr_proc;
  w->ours = ours;
  w->refusal = refusal;
  if (command->nr_proc != nullptr || command->compile != nullptr) {
    Tcl_NRCreateCommand(interp, name, call_ours, ours, w, free_wrapped);
    return true;
  }
  // Neither NR nor compiled inline: ours takes over the same record, which is cheaper than a new
  // command (a fifth of a call site's guarding) and as plain as the replaced one.
  Tcl_CmdInfo info = w->real;
  info.objProc = call_ours;
  info.objClientData = w;
  info.deleteProc = free_wrapped;
  info.deleteData = w;
  Tcl_SetCommandInfoFromToken(token, &info);
  return true;
}

// The same for the command that a safe interpreter hides as `hidden`, where its parent can still
// invoke it; does nothing where there is none.
void wrap_hidden(Tcl_Interp *interp, const char *hidden, Tcl_ObjCmdProc *ours, const Refusal *refusal) {
  if (Tcl_ExposeCommand(interp, hidden, hidden) != TCL_OK) {
    Tcl_ResetResult(interp);
    return;
  }
  wrap(interp, hidden, ours, refusal);
  Tcl_HideCommand(interp, hidden, hidden);
}

// Calls the replaced command NR-wise: callbacks added before it run after it has finished.
int call_real(const Wrapped *w, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (w->real_nr != nullptr) return w->real_nr(w->real.objClientData, interp, objc, objv);
  return w->real.objProc(w->real.objClientData, interp, objc, objv);
}

// The row's error, or its answer.
int refusal_of(const Refusal *r, Tcl_Interp *interp) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(r->message, -1));
  if (r->code == nullptr) return TCL_OK;
  Tcl_SetErrorCode(interp, "TCL", "UDF", r->code, r->detail, nullptr);
  return TCL_ERROR;
}

int refuse(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *w = static_cast<const Wrapped *>(data);
  const Refusal *r = w->refusal;
  if (!r->refused(objc, objv)) return call_real(w, interp, objc, objv);
  return refusal_of(r, interp);
}

// A command of the trusted library that stands where its interpreter has none: it only refuses.
int refuse_missing(ClientData data, Tcl_Interp *interp, int /*objc*/, Tcl_Obj *const /*objv*/[]) {
  return refusal_of(static_cast<const Refusal *>(data), interp);
}

int program_started(ClientData /*data*/[], Tcl_Interp * /*interp*/, int code) {
  starting--;
  return code;
}

// Marks the thread for the fork handler while the command runs.
int start_program(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  starting++;
  Tcl_NRAddCallback(interp, program_started, nullptr, nullptr, nullptr, nullptr);
  return call_real(static_cast<const Wrapped *>(data), interp, objc, objv);
}

// Tcl accepts any unique prefix of a subcommand; "cr" is the shortest for create.
bool is_create(Tcl_Obj *subcommand) {
  int length = 0;
  const char *word = Tcl_GetStringFromObj(subcommand, &length);
  return length >= 2 && length <= 6 && std::string("create").compare(0, static_cast<size_t>(length), word) == 0;
}

// After `interp create`: guards the new child before the script can use it.
int child_made(ClientData /*data*/[], Tcl_Interp *interp, int code) {
  if (code != TCL_OK) return code;
  // The result is the new child's path, relative to interp.
  Tcl_Obj *path = Tcl_GetObjResult(interp);
  Tcl_Interp *child = Tcl_GetSlave(interp, Tcl_GetString(path));
  if (child != nullptr) {
    fit(child);
    kill_check::child_made(interp, path);
  }
  return code;
}

// `interp` with every child it creates guarded before the script can use it, and the script's own
// time limits on them kept apart from the kill watch's.
int follow_children(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *w = static_cast<const Wrapped *>(data);
  int code = TCL_OK;
  if (kill_check::interp_limit(w->real, interp, objc, objv, &code)) return code;
  if (objc >= 2 && is_create(objv[1])) {
    // Each interpreter looks at the kill in its own time: a script that makes a child and goes on
    // in it, again and again, would keep every one under its next look. A child is made only
    // after a look when one is due, and none once the statement is found killed.
    if (kill_check::stopping()) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj("time limit exceeded", -1));
      Tcl_SetErrorCode(interp, "TCL", "LIMIT", "TIME", nullptr);
      return TCL_ERROR;
    }
    Tcl_NRAddCallback(interp, child_made, nullptr, nullptr, nullptr, nullptr);
  }
  return call_real(w, interp, objc, objv);
}

// Tcl keeps tcl_precision per thread, so a change would reach every later statement on the
// thread. Refuses writes; comes back after an unset, as Tcl's own trace does.
char *refuse_precision(ClientData /*data*/, Tcl_Interp *interp, const char *name1, const char *name2, int flags) {
  if ((flags & TCL_TRACE_UNSETS) != 0) {
    if ((flags & TCL_TRACE_DESTROYED) != 0 && Tcl_InterpDeleted(interp) == 0)
      Tcl_TraceVar2(interp, name1, name2, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES | TCL_TRACE_UNSETS, refuse_precision,
                    nullptr);
    return nullptr;
  }
  return const_cast<char *>(precision_refused);
}

// The server's environment as a Tcl dict (name to value), made once per thread and again when the
// environment has changed since; Tcl_FinalizeThread frees it.
struct Environment {
  Tcl_Obj *dict;   // null until made
  char **entries;  // a copy of environ's pointers when it was made, null-terminated (Tcl_Alloc)
  bool freed_at_thread_end;
};
Tcl_ThreadDataKey environment_key;

void free_environment(ClientData data) {
  auto *e = static_cast<Environment *>(data);
  if (e->dict != nullptr) Tcl_DecrRefCount(e->dict);
  Tcl_Free(reinterpret_cast<char *>(e->entries));
  e->dict = nullptr;
  e->entries = nullptr;
}

// Whether environ holds the same entries as `entries` (setenv and unsetenv change the pointers).
bool environment_unchanged(char *const *entries) {
  size_t i = 0;
  for (; environ[i] != nullptr; i++)
    if (entries[i] != environ[i]) return false;
  return entries[i] == nullptr;
}

// Returns the calling thread's dict of the server's environment.
Tcl_Obj *environment() {
  auto *e = static_cast<Environment *>(Tcl_GetThreadData(&environment_key, sizeof(Environment)));
  if (e->dict != nullptr && environment_unchanged(e->entries)) return e->dict;
  free_environment(e);
  if (!e->freed_at_thread_end) {
    Tcl_CreateThreadExitHandler(free_environment, e);
    e->freed_at_thread_end = true;
  }
  size_t n = 0;
  while (environ[n] != nullptr) n++;
  e->entries = reinterpret_cast<char **>(Tcl_Alloc(static_cast<unsigned>((n + 1) * sizeof(char *))));
  e->dict = Tcl_NewDictObj();
  Tcl_IncrRefCount(e->dict);
  for (size_t i = 0; i <= n; i++) {
    e->entries[i] = environ[i];
    if (i == n) break;
    Tcl_DString utf;
    const char *text = Tcl_ExternalToUtfDString(nullptr, environ[i], -1, &utf);
    const char *equals = std::strchr(text, '=');
    if (equals != nullptr && equals != text)
      Tcl_DictObjPut(nullptr, e->dict, Tcl_NewStringObj(text, static_cast<int>(equals - text)),
                     Tcl_NewStringObj(equals + 1, -1));
    Tcl_DStringFree(&utf);
  }
  return e->dict;
}

// Tcl's hook in place of its own `env` set-up, for every new interpreter (safe ones lose it when
// they are made safe): a plain array of the server's environment, with none of Tcl's traces, which
// write through to the environment and take a process-wide lock.
void own_env(Tcl_Interp *interp) {
  Tcl_Obj *dict = environment();
  Tcl_Obj *name = Tcl_NewStringObj("env", -1);
  Tcl_IncrRefCount(name);
  Tcl_DictSearch search;
  Tcl_Obj *key = nullptr;
  Tcl_Obj *value = nullptr;
  int done = 0;
  Tcl_DictObjFirst(nullptr, dict, &search, &key, &value, &done);
  for (; done == 0; Tcl_DictObjNext(&search, &key, &value, &done))
    Tcl_ObjSetVar2(interp, name, key, value, TCL_GLOBAL_ONLY);
  Tcl_DictObjDone(&search);
  // An empty environment is still an array.
  int entries = 0;
  if (Tcl_DictObjSize(nullptr, dict, &entries) == TCL_OK && entries == 0) {
    Tcl_SetVar2(interp, "env", "", "", TCL_GLOBAL_ONLY);
    Tcl_UnsetVar2(interp, "env", "", TCL_GLOBAL_ONLY);
  }
  Tcl_DecrRefCount(name);
}

// The trusted library's own part of fit(): no C code (`load` gone, hidden or not), no
// tcl::unsupported (bytecode by hand, memory addresses), Tcl's encoding command with its names
// checked, and the confined reads (trusted_base.h).
void fit_trusted(Tcl_Interp *interp) {
  Tcl_Namespace *unsupported = Tcl_FindNamespace(interp, "::tcl::unsupported", nullptr, 0);
  if (unsupported != nullptr) Tcl_DeleteNamespace(unsupported);
  for (const char *hidden : {"load", "unload"})
    if (Tcl_ExposeCommand(interp, hidden, "tcl_udf_gone") == TCL_OK) Tcl_DeleteCommand(interp, "tcl_udf_gone");
  Tcl_ExposeCommand(interp, "encoding", "encoding");
  Tcl_ResetResult(interp);
  trusted_base::fit(interp);
}

// Guards interp: refusals, program starts, children, env, tcl_precision, the kill check.
void fit(Tcl_Interp *interp) {
  if (trusted_library) fit_trusted(interp);
  // Before the starters' wrapping, which then marks the starts that ours make.
  killable_channels::guard(interp);
  // Only a safe interpreter has hidden commands when it is made.
  const bool safe = Tcl_IsSafe(interp) != 0;
  for (const Refusal &r : refusals) {
    if (r.trusted_only && !trusted_library) continue;
    if (!wrap(interp, r.command, refuse, &r) && trusted_library)
      Tcl_CreateObjCommand(interp, r.command, refuse_missing, const_cast<Refusal *>(&r), nullptr);
    if (safe && r.hidden != nullptr) wrap_hidden(interp, r.hidden, refuse, &r);
  }
  // No program starts from the trusted library.
  if (!trusted_library) {
    for (const char *name : starters) {
      wrap(interp, (std::string("::") + name).c_str(), start_program, nullptr);
      if (safe) wrap_hidden(interp, name, start_program, nullptr);
    }
  }
  wrap(interp, "::interp", follow_children, nullptr);
  zlib_guard::fit(interp);
  // Newer than Tcl's own trace, so it runs first and a refusal keeps Tcl's from running.
  Tcl_TraceVar2(interp, "tcl_precision", nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES | TCL_TRACE_UNSETS,
                refuse_precision, nullptr);
  kill_check::watch(interp);
}

// The trusted library. A call site's interpreter is Tcl's safe interpreter, as `interp create
// -safe` makes it: the only child, `call`, of a full interpreter of its own. No script reaches the
// parent: a safe interpreter cannot name it, invoke hidden commands or expose them, and its
// children are safe too. The parent runs Tcl's clock alone (clock.tcl and msgcat, Tcl's own
// library code), with words that trusted_base::check_clock let through, under the kill watch.
// Every interpreter of the library has fit()'s refusals; no set-up is left for a script's first
// use, so nothing a script redefines, traces or renames takes part in one.
struct Trusted {
  Tcl_Interp *parent;
  bool library_sourced;  // the parent's Tcl_Init has run
};

// Sources Tcl's library scripts into the parent once, and from then on watches the parent's work
// for the statement's kill. Returns TCL_OK, or TCL_ERROR with the reason in the parent's result.
int source_parent_library(Trusted *t) {
  if (t->library_sourced) return TCL_OK;
  kill_check::watch(t->parent);
  if (Tcl_Init(t->parent) != TCL_OK) {
    Tcl_SetObjResult(t->parent, Tcl_NewStringObj("the trusted TCL cannot find Tcl's library for clock", -1));
    return TCL_ERROR;
  }
  trusted_base::confine(t->parent);
  t->library_sourced = true;
  return TCL_OK;
}

// The parent's end of the child's clock alias, the one way into the parent: Tcl's clock, with its
// library scripts sourced first, for words that name no file out of Tcl's and the system's.
// cppcheck-suppress constParameter ; Tcl's type for a command's words
int parent_clock(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *t = static_cast<Trusted *>(data);
  if (trusted_base::check_clock(interp, objc, objv) != TCL_OK || source_parent_library(t) != TCL_OK) return TCL_ERROR;
  Tcl_Obj *name = Tcl_NewStringObj("::clock", -1);
  Tcl_IncrRefCount(name);
  auto **words = reinterpret_cast<Tcl_Obj **>(Tcl_Alloc(static_cast<unsigned>(objc) * sizeof(Tcl_Obj *)));
  words[0] = name;
  for (int i = 1; i < objc; i++) words[i] = objv[i];
  const int code = Tcl_EvalObjv(interp, objc, words, 0);
  Tcl_Free(reinterpret_cast<char *>(words));
  Tcl_DecrRefCount(name);
  return code;
}

// Deletes the parent with its child, whose deletion is under way.
void delete_parent(ClientData data, Tcl_Interp * /*child*/) {
  auto *t = static_cast<Trusted *>(data);
  Tcl_DeleteInterp(t->parent);
  Tcl_Free(reinterpret_cast<char *>(t));
}

// Tcl's panic handler: one line for the error log (the server's stderr), then the row's end or the
// end Tcl demands.
[[noreturn]] void report_panic(const char *format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  // The analyzer loses va_start through _FORTIFY_SOURCE's wrapper of vsnprintf.
  std::vsnprintf(message, sizeof message, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  for (char *c = message; *c != 0; c++)
    if (*c == '\n') *c = ' ';
  // Within a row, where no Tcl mutex is held, the row is abandoned and the server carries on.
  const bool row = private_stack::abandonable();
  std::fprintf(stderr, "TCL: Tcl panicked, %s: %s\n", row ? "the row is abandoned" : "the server stops", message);
  std::fflush(stderr);
  if (row) private_stack::abandon_running(message);
  std::abort();
}

#ifndef _WIN32
// In the child of a fork made by exec or open |, before Tcl's own child code runs: the server's
// threads block signals (SIGTERM, SIGINT, SIGHUP) and the server and Tcl ignore some (SIGPIPE),
// which a program would inherit.
void child_after_fork() {
  if (starting == 0) return;
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int s = 1; s < NSIG; s++)
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}
#endif

}  // namespace

void start() {
  // Tcl's platform start-up sets LC_CTYPE from the environment (and LC_NUMERIC to "C").
  const char *found = std::setlocale(LC_ALL, nullptr);
  const std::string locale = found != nullptr ? found : "C";
  // Before Tcl's start-up, which initialises the calling thread's notifier.
  notifier::install();
  Tcl_FindExecutable("mysqld");
  std::setlocale(LC_ALL, locale.c_str());
  script_library::start();
  tclHooks.setupEnv = own_env;
  guards::install();
  Tcl_SetPanicProc(report_panic);
#ifndef _WIN32
  pthread_atfork(nullptr, nullptr, child_after_fork);
#endif
}

void last_deleted() {
  // Channels an abandoned row left may be mid-way through what it was doing: they stay as they are.
  if (private_stack::abandonments() == 0) {
    killable_channels::close_abandoned();
    std_channels::release();
  }
  // Only abandoned interpreters are left on the thread, so the thread's timers, idle handlers,
  // queued events and the channels its event sources watch (our notifier's file handlers; on
  // Windows Tcl's own sources) are theirs, and go unrun.
  if (private_stack::abandonments() != events_dropped_for) {
#ifdef _WIN32
    if (TclDropThreadChannels() == 0) return;  // the event loop stays refused
#else
    notifier::drop_handlers();
#endif
    TclDropThreadEvents();
    events_dropped_for = private_stack::abandonments();
  }
#ifndef _WIN32
  Tcl_ReapDetachedProcs();
#endif
  kill_check::forget_stop();  // the thread's work for its statement is over
}

Tcl_Interp *create(Tcl_Interp **made) {
  std_channels::renew();
  kill_check::forget_stop();
  Tcl_Interp *interp = *made = Tcl_CreateInterp();
  const int init = script_library::init(interp);
  if (init == TCL_ERROR) {
    Tcl_DeleteInterp(interp);
    interp = *made = Tcl_CreateInterp();
  }
  // Without Tcl's library scripts (init.tcl) the interpreter still runs scripts.
  if (init != TCL_OK) Tcl_Init(interp);
  // A script earlier on this thread may have got past the refusal (unset tcl_precision first).
  Tcl_SetVar2(interp, "tcl_precision", nullptr, "0", TCL_GLOBAL_ONLY);
  fit(interp);
  return interp;
}

Tcl_Interp *create_trusted(Tcl_Interp **made) {
  std_channels::renew();
  kill_check::forget_stop();
  auto *t = reinterpret_cast<Trusted *>(Tcl_Alloc(sizeof(Trusted)));
  t->parent = *made = Tcl_CreateInterp();
  t->library_sourced = false;
  // No C code in any interpreter of the trusted library.
  for (const char *name : {"load", "unload"}) Tcl_DeleteCommand(t->parent, name);
  Tcl_Interp *child = Tcl_CreateSlave(t->parent, "call", 1);
  if (child == nullptr) Tcl_Panic("the trusted TCL cannot create a safe interpreter: %s", Tcl_GetStringResult(t->parent));
  Tcl_CallWhenDeleted(child, delete_parent, t);
  Tcl_SetVar2(child, "tcl_precision", nullptr, "0", TCL_GLOBAL_ONLY);
  // In place of Tcl's alias to the parent's clock; the children a script makes reach this one.
  Tcl_CreateObjCommand(t->parent, "tcl_udf_clock", parent_clock, t, nullptr);
  Tcl_CreateAlias(child, "clock", t->parent, "tcl_udf_clock", 0, nullptr);
  fit(child);
  Tcl_ResetResult(child);
  return child;
}

}  // namespace interp_guard
