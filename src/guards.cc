#include "guards.h"

#ifndef _WIN32

#include <tcl.h>
#include <tclHooks.h>

#include "kill_check.h"
#include "notifier.h"
#include "regexp_guard.h"

namespace guards {
namespace {

int stop() { return kill_check::stopping() ? 1 : 0; }

}  // namespace

void install() {
  tclHooks.stop = stop;
  tclHooks.regexpCompile = regexp_guard::check;
  tclHooks.waitForFile = notifier::wait_for_file;
}

}  // namespace guards

#else

namespace guards {
void install() {}
}  // namespace guards

#endif
