#include "kill_check.h"

#include "host.h"
#include "private_stack.h"

namespace kill_check {
namespace {

constexpr long interval_us = 100000;
// Tcl reads the clock once per this many commands (or instruction batches), so looking is cheap.
constexpr int granularity = 1000;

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
