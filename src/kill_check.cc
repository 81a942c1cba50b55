#include "kill_check.h"

#include <mysqld_error.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "private_stack.h"

namespace kill_check {
namespace {

// The host's functions, or null in a host that has none (written once, by resolve()).
int (*thd_kill_level)(const void *thd) = nullptr;
void *(*current_thd)() = nullptr;
int (*killed_errno)(void *thd) = nullptr;  // THD::killed_errno(), called with its `this`

// How long a script runs between two looks at the server's kill state.
constexpr long interval_us = 10000;
// Tcl ticks at the end of every command it invokes by name and once per 64 bytecode instructions,
// and on every granularity-th tick reads the clock (about 35 ns here) to see whether the deadline
// has passed. At 8 the lightest row (one tick) pays well under 1% for it, and a kill waits at most
// the interval and 8 ticks: 810 ms for commands of under 100 ms each. Commands compiled inline
// tick only by instructions, so a tight loop of them may run some 170 after a kill.
constexpr int granularity = 8;

struct Question {
  bool killed;
  bool want_reason;
  unsigned reason;
};

void ask(void *question) {
  auto *q = static_cast<Question *>(question);
  void *thd = current_thd();
  q->killed = thd != nullptr && thd_kill_level(thd) != 0;
  if (q->killed && q->want_reason)
    q->reason = killed_errno != nullptr ? static_cast<unsigned>(killed_errno(thd)) : ER_QUERY_INTERRUPTED;
}

void arm(Tcl_Interp *interp) {
  Tcl_Time deadline;
  Tcl_GetTime(&deadline);
  deadline.usec += interval_us;
  deadline.sec += deadline.usec / 1000000;
  deadline.usec %= 1000000;
  Tcl_LimitSetTime(interp, &deadline);
}

// Tcl calls this when the deadline has passed; a deadline left in the past stops the script.
void on_deadline(ClientData /*unused*/, Tcl_Interp *interp) {
  if (!killed()) arm(interp);
}

// A function that the running process exports, or null.
template <typename F>
F *host_function(const char *name) {
#ifdef _WIN32
  return reinterpret_cast<F *>(reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(nullptr), name)));
#else
  return reinterpret_cast<F *>(dlsym(RTLD_DEFAULT, name));
#endif
}

}  // namespace

void resolve() {
  thd_kill_level = host_function<int(const void *)>("thd_kill_level");
  current_thd = host_function<void *()>("_current_thd");
#ifndef _WIN32
  // A C++ member, called with the THD as its `this`: the Itanium ABI of every Linux server build.
  killed_errno = host_function<int(void *)>("_ZN3THD12killed_errnoEv");
#endif
  if (thd_kill_level == nullptr || current_thd == nullptr) {
    thd_kill_level = nullptr;
    current_thd = nullptr;
  }
}

void watch(Tcl_Interp *interp) {
  if (thd_kill_level == nullptr) return;
  arm(interp);
  Tcl_LimitSetGranularity(interp, TCL_LIMIT_TIME, granularity);
  Tcl_LimitAddHandler(interp, TCL_LIMIT_TIME, on_deadline, nullptr, nullptr);
  Tcl_LimitTypeSet(interp, TCL_LIMIT_TIME);
}

bool killed(unsigned *reason) {
  if (thd_kill_level == nullptr) return false;
  Question q{false, reason != nullptr, 0};
  // The server's code runs on the server's stack: it may measure how much of it is left.
  private_stack::call_out(ask, &q);
  if (q.killed && reason != nullptr) *reason = q.reason;
  return q.killed;
}

}  // namespace kill_check
