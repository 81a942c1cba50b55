/* Giving the server's heap back to the system after big scripts.
 *
 * What a script frees goes back to malloc, but glibc keeps freed heap memory inside the process
 * unless asked (malloc_trim); Tcl's own caches (objects and blocks up to 16 KB) are never given
 * back by Tcl and stay in any case. Asking costs about a millisecond for every 10 MB given back,
 * so it is asked only after the calling thread touched much new memory. */
#ifndef TCL_UDF_HEAP_H
#define TCL_UDF_HEAP_H

namespace heap {

// Gives the heap's free memory back to the system when the calling thread has touched more than
// 64 MB of new memory (counted in page faults) since it last did. Costs a system call otherwise;
// does nothing on Windows. Runs on any stack; calls no Tcl.
void give_back();

// The reserve: memory the process holds back for Tcl's work that cannot be abandoned when memory
// runs out (a thread's end, an allocation with a Tcl mutex held), given back when Tcl cannot
// allocate there so that the work can finish (guards.h).

// Holds the reserve, taking it again where it was given back: returns whether it is held, that is
// whether the server had the memory to spare. Runs on any stack; calls no Tcl.
bool hold_reserve();

// Gives the reserve back to the heap; returns whether it was held. Safe with any lock held.
bool give_back_reserve();

// The bytes the process's heap holds for its callers (malloc'd and not yet freed), in all its
// arenas; 0 on Windows. Takes each arena's lock and walks its free lists: for rare events only.
unsigned long long in_use();

}  // namespace heap

#endif
