/* What makes Tcl fit to run inside the database server: the process start-up and every
 * interpreter, the call site's and each one a script creates. The stance is in interp_guard.cc. */
#ifndef TCL_UDF_INTERP_GUARD_H
#define TCL_UDF_INTERP_GUARD_H

#include <tcl.h>

namespace interp_guard {

// Tcl's process start-up, once per loaded library before any interpreter exists. Changes, for the
// whole process: Tcl's panic handler (ours), Tcl's notifier (ours, notifier.h) and a fork handler
// (for programs a script starts); the locale is as it was before.
void start();

// Returns a new interpreter for a call site, with Tcl's library scripts sourced where they are
// found, guarded as the stance says. *made names it (for the trusted library, its family) as soon
// as it exists, for a caller whose making of it was abandoned. Renews the calling thread's
// standard channels and sets the thread's tcl_precision back to Tcl's default, and ends what a
// stop left on the thread (kill_check::forget_stop).
Tcl_Interp *create(Tcl_Interp **made);

// The same for the trusted library: returns a Tcl safe interpreter, the child of a full one of its
// own that no script can reach and that runs nothing but Tcl's clock for it. It and every child a
// script makes in it refuse by name, with a clear error, what would reach the machine; they read
// only Tcl's library files (trusted_base.h), have no `load` and no tcl::unsupported. Deleting it
// deletes its parent. Renews the thread's standard channels and tcl_precision and ends a stop's
// traces as create() does.
// Side effects: the process's first call finds Tcl's library with a scratch interpreter.
Tcl_Interp *create_trusted(Tcl_Interp **made);

// After the calling thread's last interpreter was deleted or abandoned (its statement's end, or
// the thread's): closes the channels still open, which are the ones Tcl would go on flushing in
// the background (killable_channels::close_abandoned) and one a script left in a standard slot
// (std_channels::release), unless a row was ever abandoned on the thread; drops, unrun, the
// events that abandoned interpreters left, and the channels Tcl's event sources watch for them
// (on Windows not while a socket thread's list stays locked: the event loop stays refused then);
// and reaps the programs that scripts of any thread started in the background and that have
// ended since; then ends what a stop left on the thread (kill_check::forget_stop). Call from
// Tcl's thread, on its own stack.
void last_deleted();

}  // namespace interp_guard

#endif
