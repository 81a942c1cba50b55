#include "guards.h"

#include <tcl.h>
#include <tclHooks.h>

#include "heap.h"
#include "kill_check.h"
#include "private_stack.h"
#include "regexp_guard.h"
#ifndef _WIN32
#include "notifier.h"
#endif

namespace guards {
namespace {

int stop() { return kill_check::stopping() ? 1 : 0; }

// Where Tcl cannot allocate: work that may be abandoned is (Tcl panics next and the row ends, its
// memory kept); other work gets the reserve and tries once more.
int no_memory(size_t /*size*/) { return !private_stack::abandonable() && heap::give_back_reserve() ? 1 : 0; }

}  // namespace

void install() {
  tclHooks.stop = stop;
  tclHooks.regexpCompile = regexp_guard::check;
  tclHooks.noMemory = no_memory;
#ifndef _WIN32
  tclHooks.waitForFile = notifier::wait_for_file;  // Tcl waits so on Unix alone
#endif
}

}  // namespace guards
