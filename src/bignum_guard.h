/* Tcl's big integers (libtommath, inside libtcl) run loops of many seconds inside single C calls:
 * a million-digit number turned into text or parsed from it, isqrt, big divisions and powers. No
 * look at the kill state comes between Tcl's commands there, so a killed statement would run on
 * for minutes.
 *
 * So this unit defines and exports the libtommath calls that those loops make through libtcl's PLT
 * (TclBN_mp_add, _sub, _mul, _sqr, _add_d, _mul_d, _div_d): the loader binds libtcl's calls to the
 * first definition in the library's scope, which is ours, as for tcl_locks.h. Each forwards to
 * Tcl's own. Only calls on large numbers count their digits, for the calling thread, and after
 * every 0.1 to 1 ms of such work a look at the kill state is taken when one is due
 * (kill_check::killed_when_due).
 * A row whose statement is found killed where it can be abandoned (private_stack::abandonable) is
 * abandoned from inside the call (private_stack::abandon_killed): it leaves the row from the
 * private stack and never returns to Tcl, whose interpreter is then never used again.
 *
 * Where libtcl was loaded by another library first (tcl_locks::check_bound's case) its calls are
 * not bound to these and nothing changes. Linux only: not built for Windows, whose Tcl DLL calls
 * its own directly. Nothing here is called by the library's own code. */
#ifndef TCL_UDF_BIGNUM_GUARD_H
#define TCL_UDF_BIGNUM_GUARD_H
#endif
