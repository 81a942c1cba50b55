/* Tcl's internal calls that libtcl does not export by name but lists in its internal stub table
 * (TclIntStubs), the same in every 8.6 release: each is found by its slot number there
 * (tclInt.decls). */
#ifndef TCL_UDF_TCL_STUBS_H
#define TCL_UDF_TCL_STUBS_H

#include <tcl.h>

namespace tcl_stubs {

constexpr int get_int_for_index = 34;  // TclGetIntForIndex
constexpr int uni_char_match = 173;    // TclUniCharMatch

// The internal call in `slot`. Results: its address, or null where the table is not found.
// Side effects: the first call asks interp, any interpreter, for Tcl's stub table (`package
// require Tcl`), and leaves its result empty; later calls read the table found then. Thread-safe.
void *internal(Tcl_Interp *interp, int slot);

}  // namespace tcl_stubs

#endif
