/* A statement can be killed (KILL, KILL QUERY), time out (max_statement_time) or be ended by a
 * shutdown while its script runs. The server only marks it, and a loadable function has to look;
 * a script that never looks would spin on after the server has given up on it. */
#ifndef TCL_UDF_KILL_CHECK_H
#define TCL_UDF_KILL_CHECK_H

#include <tcl.h>

namespace kill_check {

// Makes interp look at its statement's kill state every 10 ms of running script, in loops as in
// `after` and `vwait`. A script whose statement is killed then stops with Tcl's uncatchable
// "time limit exceeded" error at Tcl's next look at its time limit (see kill_check.cc), and bounds
// the commands that would run for seconds past any look (bounded_commands.h). Does nothing in a
// server that does not tell its kill state.
void watch(Tcl_Interp *interp);

// For interp's `interp` command (real, as Tcl made it), so that a script's own time limits on its
// children are kept apart from that look: runs `interp limit $path time ...` against the script's
// view of the child's limit and returns true with Tcl's completion code in *code; returns false,
// doing nothing, for every other use of the command.
bool interp_limit(const Tcl_CmdInfo &real, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *code);

// After `interp create` in interp made the child at path (its result): the child's own command
// (`$c limit time ...`) goes against the script's view too.
void child_made(Tcl_Interp *interp, Tcl_Obj *path);

// Whether the calling thread's statement is being killed. If so and `reason` is given, it gets
// the server's error number for why (1317 where the host cannot tell; 0 where the server counts
// the interruption as no error, as for LIMIT ROWS EXAMINED). A kill found is remembered for
// interrupted(), and the look that first finds it cancels every interpreter the thread watches
// (Tcl_CancelEval, uncatchable), so that no command runs after the one that looked.
bool killed(unsigned *reason = nullptr);

// As killed(), but asks the server only when a look is due (the calling thread's last is 2 to
// 10 ms ago or more); returns false without asking otherwise. For checks inside long C calls,
// which may come every microsecond.
bool killed_when_due();

// For Tcl's long loops (guards.h): whether the calling thread's row must stop, its statement found
// killed by this look (when one is due) or an earlier one in the row, which cancelled every
// interpreter the thread watches (killed()), so that the command after the stopped one fails at
// once. Runs on the private stack; asks the server on its own.
bool stopping();

// Forgets interp, abandoned, and with family every interpreter of its family (its parents and
// all their children, found through Tcl_GetMaster: not for an interpreter half deleted):
// stopping() cancels none of them again.
void forget(Tcl_Interp *interp, bool family);

// Whether a look since forget_stop() found the calling thread's statement killed, or
// note_killed() said so. The waits (killable_waits.h) then end at once, also where the server no
// longer tells the kill (MySQL, as the killed statement's interpreters are deleted).
bool seen_killed();

// Tells the calling thread that its statement is killed (a row ended on the kill), for the waits
// of the statement's end.
void note_killed();

// Ends everything a stop left on the calling thread: the kill found, the cancellation of the
// interpreters it watches and the waits' memory of the kill. Call where the thread's Tcl work
// for a statement begins or ends, so that no later statement, of this session or of another
// that the thread serves, starts stopped.
void forget_stop();

// Whether the row the calling thread has just evaluated in interp (a call site's) was interrupted:
// its statement is killed, and the row failed, or a look during it (the watch, killed()) found
// the kill, or a look was due and missed (a single long command ran past it). If so, *reason gets
// the server's error number as from killed(). Forgets the kills found, for the next row. Asks the
// server only in those cases, and then, when not killed, moves interp's next look on. Call it on
// the server's stack.
bool interrupted(Tcl_Interp *interp, bool failed, unsigned *reason);

}  // namespace kill_check

#endif
