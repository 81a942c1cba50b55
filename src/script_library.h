/* Where our Tcl's script library lies (init.tcl, the encodings, the modules): the folders tcl8.6
 * and tcl8 of one directory, beside the loaded library where it has them (its build tree, a test
 * server's plugin directory), else where the package installs them. Tcl would look only where it
 * was built to. Windows' Tcl DLL finds its own. */
#ifndef TCL_UDF_SCRIPT_LIBRARY_H
#define TCL_UDF_SCRIPT_LIBRARY_H

#include <tcl.h>

#include <string>

namespace script_library {

// The directory that holds tcl8.6 and tcl8, real; "" on Windows. Side effects: the first call
// looks for it, once per process. Thread-safe.
const std::string &root();

// Makes every new interpreter's Tcl_Init look for init.tcl in ours first (our Tcl's hook), and
// Tcl look for encodings in it. Call once, after Tcl's start-up and before any interpreter; does
// nothing on Windows.
void start();

// Tcl_Init's work in interp, a new interpreter, done from init.tcl's text where Tcl_Init would
// source our init.tcl (no tcl_library yet, no TCL_LIBRARY in the environment): TCL_OK; TCL_CONTINUE
// where it would not, with interp untouched; TCL_ERROR where init.tcl failed, with interp half
// made. Side effects: the first call reads init.tcl, once per process. Always TCL_CONTINUE on
// Windows.
int init(Tcl_Interp *interp);

}  // namespace script_library

#endif
