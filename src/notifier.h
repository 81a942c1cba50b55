/* Tcl's event loop (after, vwait, update, fileevent, sockets) inside the server.
 *
 * Tcl 8.6's own notifier on Unix waits in select(), whose fd_sets hold descriptors below 1024
 * only, while a busy server holds thousands: a descriptor above that overruns the set and aborts
 * the server. It also starts a helper thread for the whole process and fork handlers that the
 * server's crash handler trips over. This one waits with poll(), on the thread that runs the
 * event loop, and looks at the statement's kill state while it waits. */
#ifndef TCL_UDF_NOTIFIER_H
#define TCL_UDF_NOTIFIER_H

namespace notifier {

// Makes Tcl use this notifier on every thread. Call once per process, before Tcl's first
// initialisation (Tcl_FindExecutable initialises the calling thread's notifier). Changes Tcl's
// notifier hooks for the whole process; does nothing on Windows, whose notifier has no such limit.
void install();

// Tcl's own wait for one descriptor (TclUnixWaitForFile, through our Tcl's hook), which Tcl calls
// where a socket's asynchronous connect is still pending when the script reads, writes or asks
// about it; Tcl's select() would end the process for a descriptor of 1024 or above. Returns the
// conditions of `mask` that hold, or 0 once `timeout` ms (0: none, -1: no limit) have passed. A
// wait without a limit ends with the statement's kill (killable_waits::ready): Tcl would call
// again for as long as the connect is pending, so the kill also aborts the connect, which Tcl
// then finds failed. Linux only.
int wait_for_file(int fd, int mask, int timeout);

// Forgets every file handler of the calling thread without calling it: for a thread whose
// interpreters that made them can never run again. Linux only.
void drop_handlers();

}  // namespace notifier

#endif
