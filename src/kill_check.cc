/*
 * The look at the kill state is Tcl's time limit of every interpreter: a deadline 10 ms ahead that
 * our handler moves on while the statement lives and leaves in the past once it is killed. A
 * script cannot set the limit of its own interpreter, but it can set its children's (`interp
 * limit $c time`, `$c limit time`); there it would be setting ours. So both commands run against
 * the script's own view of the child's time limit (ScriptLimit), which is kept apart, and Tcl's
 * limit stays ours: the earlier of the script's deadline and our next look, at the finer of the
 * two granularities. When the script's deadline passes, our handler runs the script's -command
 * as Tcl would, and the child stops with "time limit exceeded" unless that moved the deadline.
 */
#include "kill_check.h"

#if defined(_MSC_VER)
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <ctime>
#endif

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <tclHooks.h>

#include "bounded_commands.h"
#include "host.h"
#include "private_stack.h"

namespace kill_check {
namespace {

// How long a script runs between two looks at the server's kill state.
constexpr long interval_us = 10000;
// Tcl ticks at the end of every command it invokes by name and once per 64 bytecode instructions,
// and on every granularity-th tick reads the clock (about 35 ns here) to see whether the deadline
// has passed. At 8 the lightest row (one tick) pays well under 1% for it, and a kill waits at most
// the interval and 8 ticks: 810 ms for commands of under 100 ms each. Commands compiled inline
// tick only by instructions, so a tight loop of them may run some 170 after a kill.
constexpr int granularity = 8;
// Tcl's granularity for the time limit of a new interpreter.
constexpr int tcl_granularity = 10;

// Whether the latest look found the calling thread's statement killed.
thread_local bool kill_found = false;
// The calling thread's watched interpreters, alive: where a long loop inside Tcl is stopped, each
// is cancelled, so that no command runs on the value it left.
thread_local std::vector<Tcl_Interp *> *watched = nullptr;
// Whether a look cancelled them in the row running.
thread_local bool cancelled = false;
// Whether a look since forget_stop() found the statement killed (or note_killed() said so).
thread_local bool seen = false;
// When the calling thread last asked the server, by now_ticks().
thread_local unsigned long long last_look = 0;

// An interpreter's time limit as its script sets and reads it with `interp limit`.
struct ScriptLimit {
  bool enabled = false;
  Tcl_Time deadline{0, 0};
  int granularity = tcl_granularity;
  // Each -command, with the interpreter that set it, in which it runs.
  std::vector<std::pair<Tcl_Interp *, Tcl_Obj *>> commands;
};

const char *const limit_key = "tcl_udf script time limit";

void free_limit(ClientData data, Tcl_Interp * /*interp*/) {
  auto *limit = static_cast<ScriptLimit *>(data);
  for (auto &c : limit->commands) Tcl_DecrRefCount(c.second);
  delete limit;
}

ScriptLimit *limit_of(Tcl_Interp *interp) {
  return static_cast<ScriptLimit *>(Tcl_GetAssocData(interp, limit_key, nullptr));
}

bool before(const Tcl_Time &a, const Tcl_Time &b) { return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec); }

struct Question {
  bool want_reason;
  bool killed;
  unsigned reason;
};

void ask(void *question) {
  auto *q = static_cast<Question *>(question);
  q->killed = host::killed(q->want_reason ? &q->reason : nullptr);
}

// Sets interp's Tcl time limit: our next look, or the script's deadline where that is earlier,
// or the past once a kill is found.
void arm(Tcl_Interp *interp, const ScriptLimit *script) {
  Tcl_Time deadline{0, 0};
  if (!kill_found) {
    Tcl_GetTime(&deadline);
    deadline.usec += interval_us;
    deadline.sec += deadline.usec / 1000000;
    deadline.usec %= 1000000;
    if (script != nullptr && script->enabled && before(script->deadline, deadline)) deadline = script->deadline;
  }
  Tcl_LimitSetTime(interp, &deadline);
}

// Runs the script's -commands for its passed deadline as Tcl does: at the global level of the
// interpreter that set each, a failure reported as a background error.
void run_script_commands(const ScriptLimit *script) {
  auto commands = script->commands;  // a command may change them
  for (auto &c : commands) Tcl_IncrRefCount(c.second);
  for (auto &c : commands) {
    if (Tcl_InterpDeleted(c.first) != 0) continue;
    Tcl_Preserve(c.first);
    const int code = Tcl_EvalObjEx(c.first, c.second, TCL_EVAL_GLOBAL);
    if (code != TCL_OK && Tcl_InterpDeleted(c.first) == 0) Tcl_BackgroundException(c.first, code);
    Tcl_Release(c.first);
  }
  for (auto &c : commands) Tcl_DecrRefCount(c.second);
}

// Tcl calls this when interp's deadline has passed; a deadline left in the past stops the script.
void on_deadline(ClientData /*unused*/, Tcl_Interp *interp) {
  private_stack::leave_if_exhausted();  // a safe point to leave a row that ran into the guard
  if (killed()) return;
  ScriptLimit *script = limit_of(interp);
  if (script != nullptr && script->enabled) {
    Tcl_Time now;
    Tcl_GetTime(&now);
    if (before(script->deadline, now)) {
      run_script_commands(script);
      if (Tcl_InterpDeleted(interp) != 0) {
        // Tcl checks no limit of a deleted interpreter again, and the commands' own `interp limit`
        // may have cleared this one: what still runs in it is unwound, as the limit would end it.
        Tcl_CancelEval(interp, Tcl_NewStringObj("time limit exceeded", -1), nullptr, TCL_CANCEL_UNWIND);
        return;
      }
      if (killed()) return;
      Tcl_GetTime(&now);
      if (script->enabled && before(script->deadline, now)) return;  // the script's own limit stops it
    }
  }
  arm(interp, script);
}

Tcl_Obj *command_set_by(const ScriptLimit *script, const Tcl_Interp *interp) {
  const auto &commands = script->commands;
  const auto c = std::find_if(commands.begin(), commands.end(), [&](const auto &e) { return e.first == interp; });
  return c != commands.end() ? c->second : nullptr;
}

void set_command(ScriptLimit *script, Tcl_Interp *interp, Tcl_Obj *command) {
  auto &commands = script->commands;
  const auto c = std::find_if(commands.begin(), commands.end(), [&](const auto &e) { return e.first == interp; });
  if (c != commands.end()) {
    Tcl_DecrRefCount(c->second);
    commands.erase(c);
  }
  int length = 0;
  Tcl_GetStringFromObj(command, &length);
  if (length == 0) return;
  Tcl_IncrRefCount(command);
  commands.emplace_back(interp, command);
}

const char *const time_options[] = {"-command", "-granularity", "-milliseconds", "-seconds", nullptr};

bool is_command_option(Tcl_Obj *word) {
  int index = -1;
  return Tcl_GetIndexFromObj(nullptr, word, time_options, "option", 0, &index) == TCL_OK && index == 0;
}

// Runs a time-limit subcommand (`real`, whose options start at objv[first]) for target against the
// script's view of target's limit, then keeps what it set there and makes Tcl's limit ours again.
// Tcl sees no -command: ours stand for them.
int script_time_limit(const Tcl_CmdInfo &real, Tcl_Interp *interp, Tcl_Interp *target, int first, int objc,
                      Tcl_Obj *const objv[]) {
  ScriptLimit *script = limit_of(target);
  if (script == nullptr || target == interp) return real.objProc(real.objClientData, interp, objc, objv);
  std::vector<Tcl_Obj *> words(objv, objv + objc);
  Tcl_Obj *empty = Tcl_NewObj();
  Tcl_IncrRefCount(empty);
  Tcl_Obj *command = nullptr;
  for (int i = first; objc - first >= 2 && i + 1 < objc; i += 2)
    if (is_command_option(objv[i])) {
      command = objv[i + 1];
      words[static_cast<size_t>(i) + 1] = empty;
    }

  Tcl_LimitSetTime(target, &script->deadline);
  if (script->enabled)
    Tcl_LimitTypeSet(target, TCL_LIMIT_TIME);
  else
    Tcl_LimitTypeReset(target, TCL_LIMIT_TIME);
  Tcl_LimitSetGranularity(target, TCL_LIMIT_TIME, script->granularity);
  const int code = real.objProc(real.objClientData, interp, objc, words.data());
  script->enabled = Tcl_LimitTypeEnabled(target, TCL_LIMIT_TIME) != 0;
  Tcl_LimitGetTime(target, &script->deadline);
  script->granularity = Tcl_LimitGetGranularity(target, TCL_LIMIT_TIME);

  if (code == TCL_OK) {
    Tcl_Obj *own = command_set_by(script, interp);
    if (command != nullptr) {
      set_command(script, interp, command);
    } else if (objc == first) {
      Tcl_Obj *all = Tcl_DuplicateObj(Tcl_GetObjResult(interp));
      Tcl_DictObjPut(nullptr, all, Tcl_NewStringObj(time_options[0], -1), own != nullptr ? own : Tcl_NewObj());
      Tcl_SetObjResult(interp, all);
    } else if (objc == first + 1 && is_command_option(objv[first])) {
      Tcl_SetObjResult(interp, own != nullptr ? own : Tcl_NewObj());
    }
  }
  Tcl_DecrRefCount(empty);

  Tcl_LimitTypeSet(target, TCL_LIMIT_TIME);
  Tcl_LimitSetGranularity(target, TCL_LIMIT_TIME,
                          script->enabled ? std::min(script->granularity, granularity) : granularity);
  arm(target, script);
  return code;
}

// A command of ours in front of a command of Tcl's: the replaced command's procedures, and the
// child interpreter that a child's command stands for.
struct Interposed {
  Tcl_CmdInfo real;
  Tcl_Interp *child;
};

void remove_interposed(ClientData data) {
  auto *w = static_cast<Interposed *>(data);
  if (w->real.deleteProc != nullptr) w->real.deleteProc(w->real.deleteData);
  delete w;
}

// Puts proc in front of command `name` of interp, keeping the command itself: deleting a child's
// command deletes the child.
void interpose(Tcl_Interp *interp, const char *name, Tcl_ObjCmdProc *proc, Tcl_Interp *child) {
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp, name, &info) == 0) return;
  auto *w = new Interposed{info, child};
  info.objProc = proc;
  info.objClientData = w;
  info.deleteProc = remove_interposed;
  info.deleteData = w;
  Tcl_SetCommandInfo(interp, name, &info);
}

// The time-limit type word at objv[at] (Tcl's types: commands, time).
bool is_time_type(int objc, Tcl_Obj *const objv[], int at) {
  static const char *const types[] = {"commands", "time", nullptr};
  int index = -1;
  return at < objc && Tcl_GetIndexFromObj(nullptr, objv[at], types, "limit type", 0, &index) == TCL_OK && index == 1;
}

int subcommand(Tcl_Obj *word, const char *const *table) {
  int index = -1;
  return Tcl_GetIndexFromObj(nullptr, word, table, "option", 0, &index) == TCL_OK ? index : -1;
}

// A child's own command: `$child limit time ...` goes against the script's view.
int child_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  static const char *const subcommands[] = {"alias", "aliases", "bgerror", "debug", "eval", "expose", "hide",
                                            "hidden", "issafe", "invokehidden", "limit", "marktrusted",
                                            "recursionlimit", nullptr};
  const auto *w = static_cast<const Interposed *>(data);
  if (objc >= 3 && subcommand(objv[1], subcommands) == 10 && is_time_type(objc, objv, 2))
    return script_time_limit(w->real, interp, w->child, 3, objc, objv);
  return w->real.objProc(w->real.objClientData, interp, objc, objv);
}

}  // namespace

bool interp_limit(const Tcl_CmdInfo &real, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *code) {
  static const char *const subcommands[] = {
      "alias",        "aliases", "bgerror",     "cancel",         "children", "create", "debug", "delete",
      "eval",         "exists",  "expose",      "hide",           "hidden",   "issafe", "invokehidden",
      "limit",        "marktrusted", "recursionlimit", "slaves", "share",  "target", "transfer", nullptr};
  if (!host::tells_kills() || objc < 4 || subcommand(objv[1], subcommands) != 15 || !is_time_type(objc, objv, 3))
    return false;
  Tcl_Interp *target = Tcl_GetSlave(interp, Tcl_GetString(objv[2]));
  if (target == nullptr) return false;
  *code = script_time_limit(real, interp, target, 4, objc, objv);
  return true;
}

void child_made(Tcl_Interp *interp, Tcl_Obj *path) {
  if (!host::tells_kills()) return;
  // The child's command, the path's last name, is its parent's.
  Tcl_Interp *child = Tcl_GetSlave(interp, Tcl_GetString(path));
  int length = 0;
  Tcl_Obj *name = nullptr;
  if (child == nullptr || Tcl_ListObjLength(nullptr, path, &length) != TCL_OK || length == 0 ||
      Tcl_ListObjIndex(nullptr, path, length - 1, &name) != TCL_OK)
    return;
  Tcl_Interp *parent = Tcl_GetMaster(child);
  const std::string command = std::string("::") + Tcl_GetString(name);
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(parent, command.c_str(), &info) != 0 && info.objClientData == child)
    interpose(parent, command.c_str(), child_command, child);
}

namespace {

// A clock for "has a look been missed": the processor's time-stamp counter where there is one (an
// instruction; its rate, 1 to 5 GHz, need not be known: see look_due), else a coarse system clock
// in nanoseconds.
unsigned long long now_ticks() {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
  return __rdtsc();
#else
  timespec coarse;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
  return static_cast<unsigned long long>(coarse.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(coarse.tv_nsec);
#endif
}

// Whether the calling thread's last look at the kill state is 10 million ticks ago or more (2 to
// 10 ms): a row that ran that long without one may have run past a kill.
bool look_due() { return now_ticks() - last_look >= 10000000ULL; }

}  // namespace

namespace {

// The list goes with the thread's last watched interpreter.
void forget_watched(ClientData /*unused*/, Tcl_Interp *interp) {
  if (watched == nullptr) return;
  watched->erase(std::remove(watched->begin(), watched->end(), interp), watched->end());
  if (!watched->empty()) return;
  delete watched;
  watched = nullptr;
}

}  // namespace

void watch(Tcl_Interp *interp) {
  if (!host::tells_kills()) return;
  if (watched == nullptr) watched = new std::vector<Tcl_Interp *>;
  watched->push_back(interp);
  Tcl_CallWhenDeleted(interp, forget_watched, nullptr);
  auto *script = new ScriptLimit;
  // A child starts with its parent's limit, as Tcl gives it (InheritLimitsFromParent).
  Tcl_Interp *parent = Tcl_GetMaster(interp);
  const ScriptLimit *inherited = parent != nullptr ? limit_of(parent) : nullptr;
  if (inherited != nullptr && inherited->enabled) {
    script->enabled = true;
    script->deadline = inherited->deadline;
    script->granularity = inherited->granularity;
  }
  Tcl_SetAssocData(interp, limit_key, free_limit, script);
  arm(interp, script);
  Tcl_LimitSetGranularity(interp, TCL_LIMIT_TIME,
                          script->enabled ? std::min(script->granularity, granularity) : granularity);
  Tcl_LimitAddHandler(interp, TCL_LIMIT_TIME, on_deadline, nullptr, nullptr);
  Tcl_LimitTypeSet(interp, TCL_LIMIT_TIME);
  bounded_commands::bound(interp);
}

namespace {

// Cancels every interpreter the thread watches and has not begun to delete (Tcl_CancelEval,
// uncatchable): no command of theirs runs after the one that is stopped.
void cancel_watched() {
  if (watched != nullptr)
    for (Tcl_Interp *interp : *watched)
      if (Tcl_InterpDeleted(interp) == 0)
        Tcl_CancelEval(interp, Tcl_NewStringObj("time limit exceeded", -1), nullptr, TCL_CANCEL_UNWIND);
  cancelled = true;
}

}  // namespace

bool killed(unsigned *reason) {
  if (!host::tells_kills()) return false;
  Question q{reason != nullptr, false, 0};
  // The server's code runs on the server's stack: it may measure how much of it is left.
  private_stack::call_out(ask, &q);
  // The first look that finds the kill stops every interpreter at once, whoever looked.
  if (q.killed && !kill_found) cancel_watched();
  kill_found = q.killed;
  seen = seen || q.killed;
  last_look = now_ticks();
  if (q.killed && reason != nullptr) *reason = q.reason;
  return q.killed;
}

bool killed_when_due() { return look_due() && killed(); }

namespace {

Tcl_Interp *top_of(Tcl_Interp *interp) {
  for (Tcl_Interp *parent = Tcl_GetMaster(interp); parent != nullptr; parent = Tcl_GetMaster(parent)) interp = parent;
  return interp;
}

}  // namespace

void forget(Tcl_Interp *interp, bool family) {
  if (watched == nullptr) return;
  if (!family) {
    forget_watched(nullptr, interp);
    return;
  }
  Tcl_Interp *top = top_of(interp);
  watched->erase(std::remove_if(watched->begin(), watched->end(), [top](Tcl_Interp *i) { return top_of(i) == top; }),
                 watched->end());
  if (watched->empty()) forget_watched(nullptr, nullptr);
}

bool stopping() { return kill_found || killed_when_due(); }

namespace {

// What a look cancelled stays so where no evaluation unwound it.
void end_cancellation() {
  if (cancelled && watched != nullptr)
    for (Tcl_Interp *i : *watched) TclResetCancellation(i, 1);
  cancelled = false;
}

}  // namespace

bool seen_killed() { return seen; }

void note_killed() { seen = true; }

void forget_stop() {
  end_cancellation();
  kill_found = false;
  seen = false;
}

bool interrupted(Tcl_Interp *interp, bool failed, unsigned *reason) {
  end_cancellation();
  if (!failed && !kill_found && !look_due()) return false;
  kill_found = false;
  last_look = now_ticks();
  const bool still_killed = host::killed(reason);
  // The limit left in the past stays exceeded for the interpreter's next row, whose statement
  // is another one.
  if (host::tells_kills()) arm(interp, limit_of(interp));
  return still_killed;
}

}  // namespace kill_check
