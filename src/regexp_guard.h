/* Tcl's regular expression compiler runs inside one C call, where no look at the statement's kill
 * state can interrupt it, and some patterns of a few kilobytes keep it busy for seconds to
 * minutes: many subexpressions (capturing groups, back references, non-greedy quantifiers), which
 * it compiles one by one over all that follows them, and long runs of atoms that may match
 * nothing. Guarded, such a pattern fails at once with a Tcl error instead: regexp_guard.cc
 * estimates the compile time from the pattern's text.
 *
 * Tcl_GetRegExpFromObj and Tcl_RegExpCompile are defined here too, and exported, as tcl_locks.h
 * says of Tcl's mutex calls: libtcl's own calls (regexp, regsub, lsearch -regexp, switch
 * -regexp, array names -regexp, Tcl_RegExpMatch) reach ours, which check and call Tcl's. So does
 * Tcl_RegExpExecObj, one call a match of the loops of `regexp -all`, `regsub -all` and `lsearch
 * -regexp`, which fails with Tcl's "time limit exceeded" once the statement is killed. Where
 * another library loaded libtcl first, they reach that one's: the other of this project's two
 * libraries guards them the same way.
 * Linux only: on Windows this unit compiles to nothing, and patterns compile unguarded there. */
#ifndef TCL_UDF_REGEXP_GUARD_H
#define TCL_UDF_REGEXP_GUARD_H

namespace regexp_guard {

// Learns Tcl's regexp type by compiling one pattern, so that a pattern already compiled costs ours
// a compare. Call once, after Tcl's start-up and before any interpreter.
void start();

}  // namespace regexp_guard

#endif
