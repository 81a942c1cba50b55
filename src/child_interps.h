/* Interpreters that a script creates (interp create) must be as safe for the server as the call
 * site's own: they can end the process or run without noticing a kill just the same. */
#ifndef TCL_UDF_CHILD_INTERPS_H
#define TCL_UDF_CHILD_INTERPS_H

#include <tcl.h>

namespace child_interps {

// Wraps `interp` in interp so that setup(child) runs on every child that `interp create`
// makes, before the script can use it. setup is expected to call follow() on the child too.
void follow(Tcl_Interp *interp, void (*setup)(Tcl_Interp *));

}  // namespace child_interps

#endif
