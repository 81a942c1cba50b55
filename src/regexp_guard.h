/* Tcl's regular expression compiler runs inside one C call, where no look at the statement's kill
 * state can interrupt it, and some patterns of a few kilobytes keep it busy for seconds to
 * minutes: many subexpressions (capturing groups, back references, non-greedy quantifiers), which
 * it compiles one by one over all that follows them, and long runs of atoms that may match
 * nothing. Guarded, such a pattern fails at once with a Tcl error instead: regexp_guard.cc
 * estimates the compile time from the pattern's text. */
#ifndef TCL_UDF_REGEXP_GUARD_H
#define TCL_UDF_REGEXP_GUARD_H

struct Tcl_Interp;

namespace regexp_guard {

// Our Tcl's question before it compiles pattern (length bytes) with flags (TCL_REG_*), one not in
// its cache. Results: TCL_OK, or TCL_ERROR where the pattern is too costly, with Tcl's compile
// error (error code TCL UDF REGEXP) in interp where it is not null. Side effects: none.
int check(Tcl_Interp *interp, const char *pattern, int length, int flags);

}  // namespace regexp_guard

#endif
