#include "kill_check.h"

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

struct Question {
  bool want_reason;
  bool killed;
  unsigned reason;
};

void ask(void *question) {
  auto *q = static_cast<Question *>(question);
  q->killed = host::killed(q->want_reason ? &q->reason : nullptr);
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
  private_stack::leave_if_exhausted();  // a safe point to leave a row that ran into the guard
  if (!killed()) arm(interp);
}

}  // namespace

void watch(Tcl_Interp *interp) {
  if (!host::tells_kills()) return;
  arm(interp);
  Tcl_LimitSetGranularity(interp, TCL_LIMIT_TIME, granularity);
  Tcl_LimitAddHandler(interp, TCL_LIMIT_TIME, on_deadline, nullptr, nullptr);
  Tcl_LimitTypeSet(interp, TCL_LIMIT_TIME);
}

bool killed(unsigned *reason) {
  if (!host::tells_kills()) return false;
  Question q{reason != nullptr, false, 0};
  // The server's code runs on the server's stack: it may measure how much of it is left.
  private_stack::call_out(ask, &q);
  if (q.killed && reason != nullptr) *reason = q.reason;
  return q.killed;
}

}  // namespace kill_check
