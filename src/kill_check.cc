#include "kill_check.h"

#include <mysqld_error.h>

#ifdef _WIN32
#include <windows.h>

#include <initializer_list>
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

constexpr long interval_us = 100000;
// Tcl reads the clock once per this many commands (or instruction batches), so looking is cheap.
constexpr int granularity = 1000;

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

// A function that the running process exports, or null. On Windows the server's functions are in
// its executable (mysqld.exe) or, for MariaDB, in the server.dll that its small executable runs.
template <typename F>
F *host_function(const char *name) {
#ifdef _WIN32
  for (const char *module : {static_cast<const char *>(nullptr), "server.dll"}) {
    HMODULE handle = GetModuleHandleA(module);
    FARPROC function = handle != nullptr ? GetProcAddress(handle, name) : nullptr;
    if (function != nullptr) return reinterpret_cast<F *>(reinterpret_cast<void *>(function));
  }
  return nullptr;
#else
  return reinterpret_cast<F *>(dlsym(RTLD_DEFAULT, name));
#endif
}

}  // namespace

void resolve() {
  thd_kill_level = host_function<int(const void *)>("thd_kill_level");
  current_thd = host_function<void *()>("_current_thd");
  // A C++ member, called with the THD as its `this`: the Itanium ABI of every Linux server build,
  // Microsoft's for 64-bit Windows (where a member takes `this` as a first argument does). A 32-bit
  // member takes `this` in a register, so there the reason is not asked.
#if !defined(_WIN32)
  killed_errno = host_function<int(void *)>("_ZN3THD12killed_errnoEv");
#elif defined(_WIN64)
  killed_errno = host_function<int(void *)>("?killed_errno@THD@@QEAAHXZ");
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
