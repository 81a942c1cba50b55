/* A large stack of each server thread's own, on which Tcl runs.
 *
 * The server gives its threads small stacks (thread_stack, 292 KB by default), while Tcl's
 * parser recurses once per level of bracket nesting and its evaluator once per level of eval
 * nesting. Running Tcl on a reserved stack of its own keeps deep scripts from overflowing the
 * server's; only pages that a script touches take memory. */
#ifndef TCL_UDF_PRIVATE_STACK_H
#define TCL_UDF_PRIVATE_STACK_H

#include <cstddef>
#include <cstdint>

namespace private_stack {

// The sizes tried, largest first, when a thread reserves its stack: the system may refuse that
// much address space (a limit on it, or strict overcommit). The size got bounds how deep a script
// can nest.
#if SIZE_MAX > 0xffffffffU
// Tcl's parser takes some 350 bytes of stack per level of bracket nesting, and parsing and
// evaluating such a script takes time in the square of its depth. 10 MB hold 26000 levels above
// the room kept for a level (run), and 5000 levels of recursion through variable traces or 10000
// through lsort -command (Tcl's recursion limit is 1000); a deeper script fails in Tcl's error
// within milliseconds instead of running for minutes.
constexpr std::size_t sizes[] = {std::size_t{10} << 20, std::size_t{4} << 20};
#else
// A 32-bit process has 2 to 4 GB of address space for all its threads and data.
constexpr std::size_t sizes[] = {std::size_t{16} << 20, std::size_t{4} << 20};
#endif

// Calls fn(data) on the calling thread's private stack, reserving it on first use (or again, after
// an abandoned job or a refusal), for work that may be abandoned (a row, making or deleting an
// interpreter), and returns null when fn returned. Called from the private stack itself, calls
// fn there. Where no size can be reserved now (the system refuses the address space), runs
// nothing and returns no_stack: Tcl never runs on the thread's own stack, which is too small for
// it. While fn runs, our Tcl knows the stack's limit (tclStackLimit): a level of its parser,
// compiler or evaluator that would start in the last 1 MB fails in Tcl's error instead, leaving
// that room for what a level calls. When fn exhausts the private stack, or Tcl panics in it
// (abandon_running), and nothing is left locked, fn is abandoned: its frames on the private stack
// are never resumed, the stack is unmapped (a new one is reserved for the next job), and the result
// is why, in words for the client (valid until the next job on the thread). Where recovering would
// leave a lock taken the fault goes on to the handler before ours (the server's crash report), as
// it would without us. On first use per thread, installs an alternate signal stack for the thread
// if it has none, and once per process a SIGSEGV handler.
const char *run_abandonable(void (*fn)(void *), void *data);

// What run_abandonable returns when it ran nothing for want of a stack.
extern const char *const no_stack;

// Counts, as an abandoned job of the calling thread, work that was given up unrun for want of a
// stack and leaves what it would have ended (an interpreter not deleted) never to be touched again.
void count_unrun();

// Whether work that may be abandoned is running on the private stack, here, with no Tcl mutex held.
bool abandonable();

// Called by Tcl's panic handler: when abandonable(), abandons the work running with message and
// does not return; otherwise returns.
void abandon_running(const char *message);

// Called between Tcl commands (the kill check's limit handler): leaves the running job, as the
// SIGSEGV handler would, when it ran into the guard at a place that was not safe to leave and ran
// on; otherwise returns.
void leave_if_exhausted();

// How many jobs were abandoned (or counted so) on the calling thread. Once one was, its Tcl state may refer to an
// abandoned interpreter, which must not be reached again (its events, Tcl_FinalizeThread).
unsigned long abandonments();

// Calls fn(data) on the thread's own stack: from the private stack, by switching back to it for
// the call; from anywhere else, directly. For calls into the server, which measures its stack.
void call_out(void (*fn)(void *), void *data);

// Unmaps the calling thread's private stack, if it has one. Must not be called from it.
void release();

}  // namespace private_stack

#endif
