#include "map_guard.h"

#include <dlfcn.h>

#include <chrono>

// Our definition must be exported, however the library's visibility is set.
#pragma GCC visibility push(default)
#include <tcl.h>
#pragma GCC visibility pop

#include "kill_check.h"
#include "private_stack.h"

namespace {

using AppendUnicodeToObj = void (*)(Tcl_Obj *, const Tcl_UniChar *, int);

// Tcl's own, the next definition after ours in the loader's order; found once, when the library is
// loaded (libtcl, which it needs, is loaded before it).
const auto tcl_append = reinterpret_cast<AppendUnicodeToObj>(dlsym(RTLD_NEXT, "Tcl_AppendUnicodeToObj"));

using Clock = std::chrono::steady_clock;

// What the calling thread appended to when a look first found its statement killed, when, and
// when a look last found it so.
thread_local const Tcl_Obj *killed_into = nullptr;
thread_local Clock::time_point killed_at;
thread_local Clock::time_point killed_seen;

// How long a row may go on appending to one value past its kill before it is abandoned: long enough
// for a command of tens of milliseconds, also on a loaded machine or under a sanitizer, to end and
// Tcl's own look after it to end the row as usual.
constexpr std::chrono::milliseconds grace(300);
// Looks come every 2 to 10 ms while a loop appends; one further apart belongs to another loop
// (whose value may have the last one's address) or another row.
constexpr std::chrono::milliseconds same_loop(50);

}  // namespace

extern "C" {

// Runs on the caller's thread and stack and appends as Tcl's own does, unless the row is stuck in
// one of Tcl's loops past its kill: where looks (kill_check's due ones) have found the statement
// killed while appending to the same value for the grace, and the row can be abandoned, it never
// returns, and the row is left from the private stack for the thread's own.
void Tcl_AppendUnicodeToObj(Tcl_Obj *obj, const Tcl_UniChar *unicode, int length) {
  if (private_stack::abandonable() && kill_check::killed_when_due()) {
    const Clock::time_point now = Clock::now();
    if (obj != killed_into || now - killed_seen > same_loop) {
      killed_into = obj;
      killed_at = now;
    } else if (now - killed_at >= grace) {
      private_stack::abandon_killed();
    }
    killed_seen = now;
  }
  tcl_append(obj, unicode, length);
}

}  // extern "C"
