/* Channel I/O and started programs that a kill can cut short.
 *
 * Tcl's blocking channels wait inside read(), write() and waitpid(), where no kill reaches. Every
 * channel a script makes on something that can block (a socket, a pipe, a FIFO, a terminal: not
 * a regular file) gets a transform of ours on top, whose reads and writes wait in
 * killable_waits::ready first; the close of a pipeline waits for its programs there too, and a
 * kill stops them (SIGTERM, then SIGKILL). `exec` (but `exec ... &`) reads and waits the same way.
 * A killed wait fails with ECANCELED ("operation canceled"), a Tcl error. Unix only. */
#ifndef TCL_UDF_KILLABLE_CHANNELS_H
#define TCL_UDF_KILLABLE_CHANNELS_H

#include <tcl.h>

namespace killable_channels {

// Replaces, in interp, the commands that make channels (open, socket and its accepted channels,
// chan pipe), exec, and close (a half-close lifts the transform for its time), exposed and hidden
// alike; adds ::tcl::udf::accepted, which `socket -server` callbacks pass through.
void guard(Tcl_Interp *interp);

// For the end of the calling thread's last interpreter: every guarded channel still open then is
// one no script can reach, mostly one that Tcl would go on flushing in the background (by its
// event loop, which no longer runs) after a script closed it, non-blocking, with output pending.
// Drops their pending output and all they are given later, which ends those closes now. Call from
// Tcl's thread.
void close_abandoned();

// The topmost interpreter of interp's family (interp itself, or its parent's, up).
Tcl_Interp *family_of(Tcl_Interp *interp);

// For interpreters that a row or a deletion abandoned, the topmost of whose family is `family`:
// closes the descriptors of the guarded channels they made (each then names /dev/null, so that
// the number stays taken), which ends their connections and their programs' input and output, and
// stops those programs (SIGTERM, then SIGKILL) and reaps them. Waits at most half a second for
// them. Call from the thread that made the channels, on its own stack, after the abandonment.
void abandon(const Tcl_Interp *family);

}  // namespace killable_channels

#endif
