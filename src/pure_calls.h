/* The few C calls in which a script can spend seconds to hours without Tcl ever reaching a look at
 * the kill state, and which touch nothing but the memory their arguments point to: no allocation,
 * no lock, no thread-wide or process-wide data. A thread interrupted anywhere inside one of them
 * can be left there for good (private_stack's watchdog): nothing is half changed.
 *
 * They are Tcl's glob matchers (Tcl_StringCaseMatch and TclUniCharMatch, with the character calls
 * they make, Tcl_UtfToUniChar and Tcl_UniCharToLower), which backtrack exponentially on patterns
 * of many `*`: `string match`, `switch -glob`, `lsearch -glob`, `array names -glob`; the
 * comparisons of strings in which Tcl's searches spend the product of the two lengths (`string
 * first`, `string last`, `string map`): Tcl_UniCharNcmp, Tcl_UniCharNcasecmp, Tcl_UtfNcmp,
 * Tcl_UtfNcasecmp, and libc's memcmp, counted only when called from libtcl's code; the case
 * conversions of strings, a character at a time (Tcl_UtfToUpper, Tcl_UtfToLower, Tcl_UtfToTitle,
 * and Tcl_UniCharToUpper, Tcl_UniCharToTitle, Tcl_UniCharToUtf); and lsort's
 * merge and comparisons, which run n log n times (libc's strcmp, counted as memcmp is). libtcl
 * keeps some to itself, the matcher of byte arrays (TclByteArrayMatch) and lsort's: find() makes
 * each fault once to learn where it lies.
 *
 * Their code is found, once per process, in the unwind tables of the objects that hold them
 * (.eh_frame_hdr): each function's exact extent. Linux on x86-64 only: elsewhere nothing is found
 * and inside() is always false. */
#ifndef TCL_UDF_PURE_CALLS_H
#define TCL_UDF_PURE_CALLS_H

#include <cstdint>

#include <tcl.h>

namespace pure_calls {

// Finds where the calls' code lies; interp, any interpreter, gives Tcl's internal stub table,
// through which TclUniCharMatch is found, and, where may_fault, runs `string match` once on a byte
// array whose pattern runs into an unreadable page, to find TclByteArrayMatch, and `lsort
// -dictionary` and `lsort -nocase` once each on strings there, to find lsort's. Results: whether
// any was found. Side effects: the first call reads the loaded objects' program headers and unwind
// tables, and takes those three faults, which the SIGSEGV handler (private_stack's, which must be the
// one installed) hands to leave_probe; later calls do nothing. Thread-safe.
bool find(Tcl_Interp *interp, bool may_fault);

// Called first by the SIGSEGV handler with the fault's address and context: where it is find()'s
// own fault, on the thread that probes, records where it came from and jumps back into find(),
// not returning; otherwise returns and changes nothing.
void leave_probe(const void *at, const void *context);

// Whether a thread stopped at pc, its stack pointer at sp, is inside one of the calls (memcmp and
// strcmp only where the return address, at sp, is in libtcl's code). Results: that. Side effects: none; safe in
// a signal handler once find() has returned, where sp is a readable stack of the thread's.
bool inside(std::uintptr_t pc, std::uintptr_t sp);

}  // namespace pure_calls

#endif
