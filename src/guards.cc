#include "guards.h"

#ifndef _WIN32

#include <tcl.h>
#include <tclHooks.h>

#include "kill_check.h"
#include "notifier.h"
#include "private_stack.h"
#include "regexp_guard.h"

namespace guards {
namespace {

int stop() { return kill_check::stopping() ? 1 : 0; }

// libtommath's callers cannot fail: a killed row there is left from its private stack, where
// nothing is locked, and otherwise goes on.
void leave() {
  if (private_stack::abandonable() && kill_check::killed_when_due()) private_stack::abandon_killed();
}

int stack_low() { return private_stack::low() ? 1 : 0; }

}  // namespace

void install() {
  tclHooks.stop = stop;
  tclHooks.leave = leave;
  tclHooks.regexpCompile = regexp_guard::check;
  tclHooks.waitForFile = notifier::wait_for_file;
  tclHooks.stackLow = stack_low;
}

}  // namespace guards

#else

namespace guards {
void install() {}
}  // namespace guards

#endif
