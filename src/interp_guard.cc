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
 *     `exec ... &` that have ended are reaped (last_deleted()).
 * Tcl's start-up leaves the server's locale as it found it, and a Tcl panic, which ends the process,
 * says so in the error log. Extensions (load, package require) are C code of their own and
 * outside all of this. README.md ("What a script cannot do to the server") lists each effect.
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

#include "kill_check.h"
#include "killable_channels.h"
#include "killable_waits.h"
#include "std_channels.h"

namespace interp_guard {
namespace {

bool always(int /*objc*/, Tcl_Obj *const /*objv*/[]) { return true; }
// For the commands behind `encoding system ?name?` and `encoding dirs ?list?`.
bool sets_value(int objc, Tcl_Obj *const /*objv*/[]) { return objc > 1; }

struct Refusal {
  const char *command;  // the exposed command
  const char *hidden;   // its name where a safe interpreter hides it, or null
  bool (*refused)(int objc, Tcl_Obj *const objv[]);
  const char *message;
  const char *code;  // the error code is TCL UDF <code>
};

const Refusal refusals[] = {
    {"::exit", "exit", always, "exit is not allowed here: it would stop the database server", "EXIT"},
    {"::cd", "cd", always, "cd is not allowed here: it would change the database server's working directory",
     "CD"},
    {"::tcl::encoding::system", nullptr, sets_value,
     "encoding system cannot be set here: it is the whole database server's", "ENCODING"},
    {"::tcl::encoding::dirs", "tcl:encoding:dirs", sets_value,
     "encoding dirs cannot be set here: it is the whole database server's", "ENCODING"},
};

// The commands that start programs, exposed and hidden alike.
const char *const starters[] = {"exec", "open"};

const char *const precision_refused = "tcl_precision cannot be set here: it holds for the server thread";

// A command replaced by one of ours, and what ours needs.
struct Wrapped {
  Tcl_CmdInfo real;
  const Refusal *refusal;
};

// How many program starts the calling thread is inside.
thread_local int starting = 0;

void fit(Tcl_Interp *interp);

void free_wrapped(ClientData data) { Tcl_Free(static_cast<char *>(data)); }

// Replaces command `name` in interp by proc, which gets the replaced command's info. Does nothing
// where there is no such command. The commands replaced have no delete procedure.
void wrap(Tcl_Interp *interp, const char *name, Tcl_ObjCmdProc *proc, const Refusal *refusal) {
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp, name, &info) == 0) return;
  auto *w = reinterpret_cast<Wrapped *>(Tcl_Alloc(sizeof(Wrapped)));
  w->real = info;
  w->refusal = refusal;
  Tcl_CreateObjCommand(interp, name, proc, w, free_wrapped);
}

// The same for the command that a safe interpreter hides as `hidden`, where its parent can still
// invoke it; does nothing where there is none.
void wrap_hidden(Tcl_Interp *interp, const char *hidden, Tcl_ObjCmdProc *proc, const Refusal *refusal) {
  if (Tcl_ExposeCommand(interp, hidden, hidden) != TCL_OK) {
    Tcl_ResetResult(interp);
    return;
  }
  wrap(interp, hidden, proc, refusal);
  Tcl_HideCommand(interp, hidden, hidden);
}

int refuse(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *w = static_cast<const Wrapped *>(data);
  const Refusal *r = w->refusal;
  if (!r->refused(objc, objv)) return w->real.objProc(w->real.objClientData, interp, objc, objv);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(r->message, -1));
  Tcl_SetErrorCode(interp, "TCL", "UDF", r->code, nullptr);
  return TCL_ERROR;
}

// Marks the thread for the fork handler while the command runs.
int start_program(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *w = static_cast<const Wrapped *>(data);
  starting++;
  const int code = w->real.objProc(w->real.objClientData, interp, objc, objv);
  starting--;
  return code;
}

// Tcl accepts any unique prefix of a subcommand; "cr" is the shortest for create.
bool is_create(Tcl_Obj *subcommand) {
  int length = 0;
  const char *word = Tcl_GetStringFromObj(subcommand, &length);
  return length >= 2 && length <= 6 && std::string("create").compare(0, static_cast<size_t>(length), word) == 0;
}

// `interp` with every child it creates guarded before the script can use it.
int follow_children(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *w = static_cast<const Wrapped *>(data);
  const int code = w->real.objProc(w->real.objClientData, interp, objc, objv);
  if (code == TCL_OK && objc >= 2 && is_create(objv[1])) {
    // The result is the new child's path, relative to interp.
    Tcl_Interp *child = Tcl_GetSlave(interp, Tcl_GetString(Tcl_GetObjResult(interp)));
    if (child != nullptr) fit(child);
  }
  return code;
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

// Makes interp's `env` a plain array of the server's environment. Unsetting the whole array leaves
// the environment alone and takes Tcl's traces, which write through to it, away with it. (Copying
// the array instead would run its read trace, which searches the environment, for each element.)
void own_env(Tcl_Interp *interp) {
  if (Tcl_IsSafe(interp) != 0) return;  // Tcl gives safe interpreters no env
  Tcl_UnsetVar2(interp, "env", nullptr, TCL_GLOBAL_ONLY);
  for (char **entry = environ; *entry != nullptr; entry++) {
    Tcl_DString utf;
    const char *text = Tcl_ExternalToUtfDString(nullptr, *entry, -1, &utf);
    const char *equals = std::strchr(text, '=');
    if (equals != nullptr && equals != text) {
      const std::string name(text, static_cast<size_t>(equals - text));
      Tcl_SetVar2(interp, "env", name.c_str(), equals + 1, TCL_GLOBAL_ONLY);
    }
    Tcl_DStringFree(&utf);
  }
}

// Guards interp: refusals, program starts, children, env, tcl_precision, the kill check.
void fit(Tcl_Interp *interp) {
  // Before the starters' wrapping, which then marks the starts that ours make.
  killable_channels::guard(interp);
  for (const Refusal &r : refusals) {
    wrap(interp, r.command, refuse, &r);
    if (r.hidden != nullptr) wrap_hidden(interp, r.hidden, refuse, &r);
  }
  for (const char *name : starters) {
    wrap(interp, (std::string("::") + name).c_str(), start_program, nullptr);
    wrap_hidden(interp, name, start_program, nullptr);
  }
  wrap(interp, "::interp", follow_children, nullptr);
  own_env(interp);
  // Newer than Tcl's own trace, so it runs first and a refusal keeps Tcl's from running.
  Tcl_TraceVar2(interp, "tcl_precision", nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES | TCL_TRACE_UNSETS,
                refuse_precision, nullptr);
  kill_check::watch(interp);
}

// Tcl's panic handler: one line for the error log (the server's stderr), then the end Tcl demands.
[[noreturn]] void report_panic(const char *format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  // The analyzer loses va_start through _FORTIFY_SOURCE's wrapper of vsnprintf.
  std::vsnprintf(message, sizeof message, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  for (char *c = message; *c != 0; c++)
    if (*c == '\n') *c = ' ';
  std::fprintf(stderr, "TCL: Tcl panicked, the server stops: %s\n", message);
  std::fflush(stderr);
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
  Tcl_FindExecutable("mysqld");
  std::setlocale(LC_ALL, locale.c_str());
  Tcl_SetPanicProc(report_panic);
#ifndef _WIN32
  // glibc drops the handler when the library is closed (DROP FUNCTION).
  pthread_atfork(nullptr, nullptr, child_after_fork);
#endif
}

void last_deleted() {
  killable_channels::close_abandoned();
  std_channels::release();
#ifndef _WIN32
  Tcl_ReapDetachedProcs();
#endif
}

Tcl_Interp *create() {
  std_channels::renew();
  killable_waits::forget();
  Tcl_Interp *interp = Tcl_CreateInterp();
  // Without Tcl's library scripts (init.tcl) the interpreter still runs scripts.
  Tcl_Init(interp);
  // A script earlier on this thread may have got past the refusal (unset tcl_precision first).
  Tcl_SetVar2(interp, "tcl_precision", nullptr, "0", TCL_GLOBAL_ONLY);
  fit(interp);
  return interp;
}

}  // namespace interp_guard
