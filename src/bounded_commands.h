/* Commands whose single C call would run for seconds on a small input, with no look at the kill
 * state inside: their loops are inline in Tcl's command procedures, where neither Tcl's time
 * limit nor our Tcl's hooks (guards.h) can stop them. Each is refused past a limit or reshaped
 * into an equal call that is bounded. */
#ifndef TCL_UDF_BOUNDED_COMMANDS_H
#define TCL_UDF_BOUNDED_COMMANDS_H

#include <tcl.h>

namespace bounded_commands {

// Puts ours in front of interp's `format`, `split` and `string` `map`, `repeat`,
// `toupper`, `tolower`, `totitle` and `reverse` (::tcl::string::*): `format` refuses a field width
// or precision over 50,000,000 (error code TCL UDF FORMAT); `split` on many characters gets each
// distinct character once, with Tcl's own result, and splits long strings a piece at a time;
// `string map` refuses a map whose pairs times the string's characters would run for over a
// second or so (TCL UDF MAP); `string repeat` builds long
// results, and the others convert long strings, a piece at a time; `dict create` and `array set`
// of many pairs put them a piece at a time; `binary format` refuses a result over 2^31 - 1 bytes,
// which Tcl would return empty (TCL UDF BINARY). Before `lsearch` too, whose match of a killed
// statement fails (regexp_guard.h): ours keeps its pattern whole. Replaces `format` (so that Tcl
// no longer compiles it inline); the others keep their commands, and so their inline compiled
// forms. Results: none. Side effects: the first call keeps Tcl's `string tolower`. Call on the stack and thread that own interp.
void bound(Tcl_Interp *interp);

}  // namespace bounded_commands

#endif
