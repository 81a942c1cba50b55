/* `zlib inflate`, `zlib decompress` and `zlib gunzip` grow their result in an int and crash (the
 * whole server) when it passes 2 GB. Guarded, they first count what the data decompresses to
 * and fail with a Tcl error when that is more than the commands can hold. */
#ifndef TCL_UDF_ZLIB_GUARD_H
#define TCL_UDF_ZLIB_GUARD_H

#include <tcl.h>

namespace zlib_guard {

// Replaces interp's `zlib` by the guarded one; does nothing where it has none.
void fit(Tcl_Interp *interp);

}  // namespace zlib_guard

#endif
