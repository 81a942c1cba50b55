/* Which thread and statement own an interpreter.
 *
 * A Tcl interpreter belongs to the thread that created it: it must be used and deleted there.
 * The server mostly calls a call site's entry points from the thread that runs the statement,
 * but not always: a generated column or a DEFAULT is prepared when a table is opened, its rows
 * come from whichever connection uses the cached table next, and its end from whichever thread
 * closes the table (FLUSH TABLES, eviction, ALTER, DROP, shutdown). So the call site keeps, with
 * its interpreter, the thread and statement it was made for; a row on another thread or in a
 * later statement gets a fresh interpreter, and an interpreter whose call site ends elsewhere is
 * handed back to its own thread, which deletes it the next time it enters the library or when
 * it ends. At a thread's first entry in a new statement, the interpreters it made for earlier
 * statements are deleted, so that none of their events runs in this statement's event loop. When
 * a thread ends, everything it owns is deleted with it, and Tcl's data for the thread and its
 * private stack are released; but an interpreter abandoned mid-way by a row is never deleted, and
 * Tcl's data of a thread that had one is never finalized, since finalizing closes channels and
 * runs handlers that may reach it. */
#ifndef TCL_UDF_INTERP_OWNER_H
#define TCL_UDF_INTERP_OWNER_H

#include <tcl.h>

namespace interp_owner {

// What UDF_INIT.ptr holds for a call site: its interpreter, with the thread and statement that own it.
struct Site;

// Returns a new record for interp, which the calling thread just created for its statement.
// Deletes the thread's interpreters of its earlier statements.
Site *adopt(Tcl_Interp *interp);

// Returns the site's interpreter if the calling thread created it for its current statement, or
// null after retiring it (deleting it here, or handing it back to its own thread) when not: the
// caller then creates a fresh one and gives it to renew(). Also deletes what other threads handed
// back to this one, and the thread's interpreters of its earlier statements.
Tcl_Interp *usable(Site *site);

// Records interp, just created by the calling thread for its statement, as the site's interpreter.
void renew(Site *site, Tcl_Interp *interp);

// Forgets the site's interpreter, which the calling thread created, without deleting it: a row
// abandoned it mid-way (private_stack::run_abandonable). The site's next row in a later statement
// gets a fresh one from usable's caller. The thread's Tcl data is then not finalized when the
// thread ends. Where it was the thread's last live interpreter, runs interp_guard::last_deleted.
void forget(Site *site);

// After the calling thread's making of an interpreter was abandoned half way: where the thread
// has no live interpreter, runs interp_guard::last_deleted, as forget() does.
void making_abandoned();

// Whether a row of the site was abandoned (forget) in the calling thread's current statement: its
// later rows there are not run, so that a statement abandons at most one interpreter a site.
bool abandoned_in_statement(const Site *site);

// Retires the site's interpreter and frees the record. At the calling thread's first entry in a
// new statement, also deletes its interpreters of earlier statements, as usable() does.
void release(Site *site);

}  // namespace interp_owner

#endif
