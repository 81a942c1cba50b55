/* The guards' one way into Tcl: the hooks that our Tcl lends the library (tclHooks.h). Through
 * them a kill stops Tcl's long loops (the glob matchers, string first, last and map, lsort, the
 * matches of regexp -all, libtommath's leaves on large numbers, a braced word's scan), a pattern
 * too costly to compile is refused before Tcl compiles it (regexp_guard.h), a wait for a file (a
 * pending connect) uses poll() and ends with the kill (notifier.h). (The stack limit that makes
 * deep nesting fail in Tcl's error is the private stack's, private_stack.h.) */
#ifndef TCL_UDF_GUARDS_H
#define TCL_UDF_GUARDS_H

namespace guards {

// Sets Tcl's hooks for the process. Call once, before Tcl's first interpreter. Side effects: from
// then on Tcl's loops call into kill_check, regexp_guard and notifier, and an allocation that
// fails outside work that may be abandoned takes the heap's reserve (heap.h), on the stack and
// thread of the work that runs them.
void install();

}  // namespace guards

#endif
