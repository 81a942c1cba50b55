/* How many Tcl mutexes the calling thread holds, so that a row is abandoned only where it leaves
 * none taken (private_stack.cc says why that suffices).
 *
 * Tcl_MutexLock and Tcl_MutexUnlock are defined here too, and exported: libtcl calls its own
 * through its PLT, and the loader binds those calls to the first definition in the library's
 * scope, which is ours (this library loads libtcl). Ours count and call Tcl's. */
#ifndef TCL_UDF_TCL_LOCKS_H
#define TCL_UDF_TCL_LOCKS_H

namespace tcl_locks {

// Returns how many Tcl mutexes the calling thread holds: locked through Tcl_MutexLock since the
// library was loaded and not yet unlocked, or a large number where the count cannot be known
// (check_bound). Safe in a signal handler once the thread has used the library's thread-local data.
int held();

// Finds out whether libtcl's calls are bound to ours: they are not where another library already
// loaded libtcl for itself (the full and the trusted library in one server), and then held() has
// nothing to count. Call once, after Tcl's start-up.
void check_bound();

}  // namespace tcl_locks

#endif
