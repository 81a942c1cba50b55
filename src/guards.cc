#include "guards.h"

#include <tcl.h>
#include <tclHooks.h>

#include "kill_check.h"
#include "regexp_guard.h"
#ifndef _WIN32
#include "notifier.h"
#endif

namespace guards {
namespace {

int stop() { return kill_check::stopping() ? 1 : 0; }

}  // namespace

void install() {
  tclHooks.stop = stop;
  tclHooks.regexpCompile = regexp_guard::check;
#ifndef _WIN32
  tclHooks.waitForFile = notifier::wait_for_file;  // Tcl waits so on Unix alone
#endif
}

}  // namespace guards
