/* The guards' one way into Tcl: the hooks that our Tcl lends the library (tclHooks.h). Through
 * them a kill stops Tcl's long loops (the glob matchers, string first, last and map, lsort, the
 * matches of regexp -all, libtommath's leaves on large numbers, a braced word's scan), a pattern
 * too costly to compile is refused before Tcl compiles it (regexp_guard.h), a wait for a file (a
 * pending connect) uses poll() and ends with the kill (notifier.h), and a level of parsing,
 * compiling or evaluating that the private stack has no room for fails with Tcl's error
 * (private_stack::low). Linux only: Windows' Tcl is a DLL of its own, without the hooks. */
#ifndef TCL_UDF_GUARDS_H
#define TCL_UDF_GUARDS_H

namespace guards {

// Sets Tcl's hooks for the process. Call once, before Tcl's first interpreter. Side effects: from
// then on Tcl's loops call into kill_check, private_stack (low), regexp_guard and notifier, on
// the stack and thread of the row that runs them.
void install();

}  // namespace guards

#endif
