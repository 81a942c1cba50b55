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
constexpr std::size_t sizes[] = {std::size_t{1} << 30, std::size_t{256} << 20, std::size_t{64} << 20,
                                 std::size_t{16} << 20};
#else
// A 32-bit process has 2 to 4 GB of address space for all its threads and data.
constexpr std::size_t sizes[] = {std::size_t{16} << 20, std::size_t{4} << 20};
#endif

// Calls fn(data) on the calling thread's private stack, reserving it on first use. Runs fn on
// the current stack when no size could be reserved (tried once per thread) or when called from
// the private stack itself.
void run(void (*fn)(void *), void *data);

// Calls fn(data) on the thread's own stack: from the private stack, by switching back to it for
// the call; from anywhere else, directly. For calls into the server, which measures its stack.
void call_out(void (*fn)(void *), void *data);

// Unmaps the calling thread's private stack, if it has one. Must not be called from it.
void release();

}  // namespace private_stack

#endif
