/* Where our Tcl's script library lies (init.tcl, the encodings, the modules): the folders tcl8.6
 * and tcl8 of one directory, beside the loaded library where it has them (its build tree, a test
 * server's plugin directory), else where the package installs them. Tcl would look only where it
 * was built to. Windows' Tcl DLL finds its own. */
#ifndef TCL_UDF_SCRIPT_LIBRARY_H
#define TCL_UDF_SCRIPT_LIBRARY_H

#include <string>

namespace script_library {

// The directory that holds tcl8.6 and tcl8, real; "" on Windows. Side effects: the first call
// looks for it, once per process. Thread-safe.
const std::string &root();

// Makes every new interpreter's Tcl_Init look for init.tcl in ours first (our Tcl's hook), and
// Tcl look for encodings in it. Call once, after Tcl's start-up and before any interpreter; does
// nothing on Windows.
void start();

}  // namespace script_library

#endif
