/* Waits that end when the statement is killed: for an fd to be ready, for programs to end.
 * Every wait looks at the kill state (kill_check::killed) between polls of at most `interval_ms`,
 * so a kill ends it within that and the look. Once a look has seen the statement killed, every
 * later wait on the thread ends at once until the statement's work ends (kill_check::seen_killed).
 * The waits are Unix only. */
#ifndef TCL_UDF_KILLABLE_WAITS_H
#define TCL_UDF_KILLABLE_WAITS_H

#include <sys/types.h>

namespace killable_waits {

// The longest a wait sleeps between two looks at the kill state.
constexpr int interval_ms = 50;
// How long a program told to stop (SIGTERM) has before it is made to (SIGKILL).
constexpr int grace_ms = 300;
// How long stop() then waits for SIGKILL to take effect (a program in an uninterruptible wait
// ends later; Tcl reaps it at a later statement's end).
constexpr int kill_ms = 200;

// Waits until fd is ready for `events` (poll's POLLIN, POLLOUT). Returns true then (also when
// poll reports an error or hang-up on fd, which the read or write that follows reports), false
// when the statement is killed first. Asks nothing of the server when fd is ready at once.
bool ready(int fd, short events);

// Waits until each of the n programs has ended, leaving them unreaped for Tcl (waitid with
// WNOWAIT). Returns true then (a pid that is not the process's child counts as ended), false when
// the statement is killed first.
bool ended(const pid_t *pids, int n);

// How many waits of the calling thread a kill has ended so far.
unsigned cut_short();

// Asks the n programs to stop (SIGTERM) and, those still running after grace_ms, makes them
// (SIGKILL). Leaves them unreaped. Waits at most grace_ms + kill_ms.
void stop(const pid_t *pids, int n);

// A pidfd for pid, a child of the process not yet reaped (Linux 5.3 and later), or -1.
int pidfd_of(pid_t pid);

// Stops the n programs of the pidfds as stop() does, reaps those that have ended then, through
// their pidfds (so that no process that got a reaped one's id is reached), and closes the pidfds.
// Waits at most grace_ms + kill_ms.
void stop_and_reap(const int *pidfds, int n);

}  // namespace killable_waits

#endif
