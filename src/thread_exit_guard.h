/* Releases what a server thread's use of Tcl leaves behind when the thread ends: Tcl's
 * per-thread data and the thread's private stack. Server threads end all day (thread-cache
 * overflow, the thread pool's idle timeout), and each would otherwise leave ~190 KB behind. */
#ifndef TCL_UDF_THREAD_EXIT_GUARD_H
#define TCL_UDF_THREAD_EXIT_GUARD_H

namespace thread_exit_guard {

// Counts the calling thread's live interpreters; the first call arms the guard for the thread.
void interp_created();
void interp_deleted();

}  // namespace thread_exit_guard

#endif
