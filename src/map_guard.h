/* Tcl maps one pair, `string map {a b} $s` (also compiled inline in a procedure) and `regsub -all`
 * of a pattern and replacement without special characters, in a loop of its own inside one C
 * call: a gigabyte of matches takes 5 to 8 s, with no look at the kill state between Tcl's
 * commands. The loop appends each match's replacement, and the text before it, with
 * Tcl_AppendUnicodeToObj, which libtcl calls through its PLT.
 *
 * So this unit defines and exports Tcl_AppendUnicodeToObj, as bignum_guard.h does for
 * libtommath's calls: each call looks at the kill state when a look is due
 * (kill_check::killed_when_due), and where looks have found the statement killed while appending
 * to the same value for 300 ms, and the row can be abandoned (private_stack::abandonable), it
 * abandons the row from there (private_stack::abandon_killed), as a killed big integer does;
 * otherwise it appends as Tcl's own does. A kill that finds the row in a shorter map is left to
 * Tcl's own look after the command, and ends the row as usual. Between two appends Tcl reads the
 * string only, at about 1.6 s a gigabyte.
 *
 * Where libtcl was loaded by another library first its calls are not bound to this one. Linux
 * only: not built for Windows, whose Tcl DLL calls its own directly. Nothing here is called by the
 * library's own code. */
#ifndef TCL_UDF_MAP_GUARD_H
#define TCL_UDF_MAP_GUARD_H
#endif
