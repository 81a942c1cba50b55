/* What the trusted library's interpreters may read of the machine: Tcl's own library files under
 * one root (the directory that holds Tcl's library, where Debian puts tcllib too), named by virtual
 * paths under `tcltk`, read by our code after the path is checked against a fixed grammar and
 * resolved inside the root. Nothing here evaluates a script's words in a full interpreter. */
#ifndef TCL_UDF_TRUSTED_BASE_H
#define TCL_UDF_TRUSTED_BASE_H

#include <tcl.h>

namespace trusted_base {

// Gives interp, a safe interpreter that no script has run in yet, the confined commands: `source
// ?-encoding name? path` of the root's .tcl, .tm and .msg files; `package unknown`, which makes
// the packages of the process's index known (Tcl's library, its modules and the pure-Tcl packages
// beside it); `file dirname`, `extension`, `rootname` and `tail` as Tcl's with no home directory
// looked up, and `file exists`, `isfile` and `isdirectory` of virtual paths; `tcl_library` and
// `auto_path` as virtual paths. Evaluates nothing in interp. Side effects: the process's first call
// finds the root with a scratch interpreter (Tcl_Init), once; the first `package unknown` of the
// process builds the index, on the calling thread. Call on the stack and thread that own interp.
void fit(Tcl_Interp *interp);

// Whether name is an encoding's name (letters, digits, - and _, at most 64 bytes), which Tcl looks
// up in its encoding directory: never a path.
bool is_encoding_name(Tcl_Obj *name);

// Checks the words of a `clock` call that a trusted interpreter sends to its full parent. Returns
// TCL_OK when each is at most 1024 bytes, each -locale is a locale's name and each -timezone a
// zone's name or rule (no path out of Tcl's and the system's zone directories); else TCL_ERROR
// with the refusal in interp (error code TCL UDF TRUSTED clock).
int check_clock(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// Keeps a full interpreter of ours (the parent behind clock), once Tcl_Init has run in it, to the
// same root: its auto_path and Tcl's module paths hold only what lies inside it, so that neither
// auto-loading nor a package it needs reads elsewhere.
void confine(Tcl_Interp *full);

}  // namespace trusted_base

#endif
