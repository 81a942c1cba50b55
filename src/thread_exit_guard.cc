#include "thread_exit_guard.h"

#include <tcl.h>

#include "private_stack.h"

namespace thread_exit_guard {
namespace {

struct Guard {
  int interps = 0;
  Guard() = default;
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
  // Runs at thread exit. The C++ runtime keeps this library loaded until it has run, even when
  // the function was dropped meanwhile.
  ~Guard() {
    // An interpreter nobody deleted still needs Tcl's thread data; leave Tcl alone then.
    if (interps == 0) Tcl_FinalizeThread();
    private_stack::release();
  }
};

thread_local Guard guard;

}  // namespace

void interp_created() { guard.interps++; }
void interp_deleted() { guard.interps--; }

}  // namespace thread_exit_guard
