#include "interp_owner.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "heap.h"
#include "host.h"
#include "interp_guard.h"
#include "kill_check.h"
#include "killable_channels.h"
#include "private_stack.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace interp_owner {
namespace {

// An interpreter a thread created and has not deleted yet.
struct Owned {
  Tcl_Interp *interp;
  unsigned long long serial;     // names it after its deletion too: its address may be reused
  unsigned long long statement;  // the one it was made for
};

// A thread that has created interpreters. It lives while the thread runs or a site names it, so
// that a site whose thread has ended can still tell so.
struct Thread {
  // Only this thread uses these four.
  std::vector<Owned> live;
  unsigned long long statement = 0;    // at the thread's latest entry into the library
  unsigned long long serials = 0;      // the latest interpreter's
  unsigned long long retirements = 0;  // how often interpreters of earlier statements were deleted
  std::mutex lock;  // guards ended and handed_back
  bool ended = false;
  std::vector<unsigned long long> handed_back;  // serials of ones whose call sites ended elsewhere
  std::atomic<bool> anything_handed_back{false};
  std::atomic<int> refs{1};  // the thread itself, and each site that names it
};

void unref(Thread *t) {
  if (t->refs.fetch_sub(1) == 1) delete t;
}

struct Deletion {
  Tcl_Interp *interp;
  bool last;  // the thread has no other
};

void delete_interp(void *job) {
  const auto *d = static_cast<const Deletion *>(job);
  Tcl_DeleteInterp(d->interp);
  if (d->last) interp_guard::last_deleted();
}

// Deletes interp on the private stack (deletion runs scripts and tears down namespaces, which
// recurses). A deletion that exhausts the stack or panics is abandoned, the interpreter half
// deleted and never touched again, and so is one the thread has no stack for; the error log says
// so, as no client is there to tell.
void delete_on_private_stack(Tcl_Interp *interp, bool last) {
  Deletion d{interp, last};
  Tcl_Interp *family = killable_channels::family_of(interp);
  const char *abandoned = private_stack::run_abandonable(delete_interp, &d);
  if (abandoned == nullptr) return;
  // Not deleted for want of a stack: left as it is, as if abandoned.
  if (abandoned == private_stack::no_stack) private_stack::count_unrun();
  kill_check::forget(interp, false);
  killable_channels::abandon(family);
  std::fprintf(stderr, "TCL: deleting an interpreter was abandoned: %s\n", abandoned);
  if (last) interp_guard::last_deleted();
}

// Deletes the interpreter `serial` names if it is still one of this thread's live ones.
void remove(Thread *t, unsigned long long serial) {
  const auto owned = std::find_if(t->live.begin(), t->live.end(), [serial](const Owned &o) { return o.serial == serial; });
  if (owned == t->live.end()) return;
  Tcl_Interp *interp = owned->interp;
  t->live.erase(owned);
  delete_on_private_stack(interp, t->live.empty());
}

// At the first entry of a statement: deletes the interpreters made for the thread's earlier
// statements (call sites of cached tables), so that none of their events (after, fileevent, chan
// event) runs in this statement's event loop, which may be another session's. Their sites find
// them gone and start afresh. Where the server tells no statement (0), the thread's
// interpreters live until their call sites end.
void retire_stale(Thread *t, unsigned long long statement) {
  if (statement == t->statement) return;
  t->statement = statement;
  kill_check::forget_stop();  // an earlier statement's stop is not this one's
  if (statement == 0) return;
  std::vector<unsigned long long> stale;
  for (const Owned &o : t->live)
    if (o.statement != statement) stale.push_back(o.serial);
  if (stale.empty()) return;
  t->retirements++;
  for (unsigned long long serial : stale) remove(t, serial);
}

bool is_live(const Thread *t, unsigned long long serial) {
  return std::any_of(t->live.begin(), t->live.end(), [serial](const Owned &o) { return o.serial == serial; });
}

// Runs at thread exit: deletes what the thread still owns, whoever refers to it, then releases
// Tcl's data for the thread and its private stack (and the heap's free memory, after much use).
void thread_ended(Thread *thread) {
  kill_check::forget_stop();  // no statement's stop reaches the deletions below
  {
    const std::lock_guard<std::mutex> hold(thread->lock);
    thread->ended = true;
    thread->handed_back.clear();
  }
  for (const Owned &o : thread->live) delete_on_private_stack(o.interp, &o == &thread->live.back());
  thread->live.clear();
  // Closing the thread's channels and running its exit handlers could reach an abandoned interpreter.
  if (private_stack::abandonments() == 0) Tcl_FinalizeThread();
  heap::give_back();
  private_stack::release();
  unref(thread);
}

#ifdef _WIN32

// Windows runs thread_local destructors from a TLS callback, under the loader lock, where
// Tcl_FinalizeThread can deadlock (closing a channel waits for its helper thread, which cannot end
// while the lock is held). A fiber-local value's callback runs at thread exit before that lock is
// taken, so the thread's record lives in one.

// Whether the process is exiting: its other threads are gone then, maybe holding Tcl's locks.
bool process_exiting() {
  using Query = BOOLEAN(WINAPI *)();
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));
  return query != nullptr && query() != 0;
}

void WINAPI on_thread_exit(void *thread) {
  if (!process_exiting()) thread_ended(static_cast<Thread *>(thread));
}

// Returns the slot, made on first use, or FLS_OUT_OF_INDEXES. Its callback lives in this DLL, so
// the DLL is pinned: it stays loaded, even after DROP FUNCTION, until the process ends.
DWORD slot() {
  static const DWORD made = [] {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCSTR>(reinterpret_cast<void *>(&on_thread_exit)), &self))
      return static_cast<DWORD>(FLS_OUT_OF_INDEXES);
    return FlsAlloc(on_thread_exit);
  }();
  return made;
}

// The calling thread's record, or null when it has made no interpreter yet.
Thread *current_thread() {
  return slot() != FLS_OUT_OF_INDEXES ? static_cast<Thread *>(FlsGetValue(slot())) : nullptr;
}

// Returns the calling thread's record, made on first use. Without a slot the thread's Tcl data
// is not released when it ends. Called on the thread's own stack only: a fiber's values go with
// the fiber, and the private one is deleted now and then.
Thread *this_thread() {
  Thread *t = current_thread();
  if (t == nullptr) {
    t = new Thread;
    if (slot() != FLS_OUT_OF_INDEXES) FlsSetValue(slot(), t);
  }
  return t;
}

#else

// Its destructor runs at thread exit. The C++ runtime keeps this library loaded until it has run,
// even when the function was dropped meanwhile.
struct Guard {
  Thread *thread = nullptr;
  Guard() = default;
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
  ~Guard() {
    if (thread == nullptr) return;
    thread_ended(thread);
    thread = nullptr;  // call sites ended later in the thread's exit (static ones) find it gone
  }
};

thread_local Guard guard;

// The calling thread's record, or null when it has made no interpreter yet.
Thread *current_thread() { return guard.thread; }

// Returns the calling thread's record, made on first use.
Thread *this_thread() {
  if (guard.thread == nullptr) guard.thread = new Thread;
  return guard.thread;
}

#endif

// Deletes what other threads handed back to this one.
void collect(Thread *me) {
  if (!me->anything_handed_back.load(std::memory_order_acquire)) return;
  std::vector<unsigned long long> doomed;
  {
    const std::lock_guard<std::mutex> hold(me->lock);
    doomed.swap(me->handed_back);
    me->anything_handed_back.store(false, std::memory_order_relaxed);
  }
  for (unsigned long long serial : doomed) remove(me, serial);
}

}  // namespace

struct Site {
  Tcl_Interp *interp;
  Thread *thread;
  unsigned long long statement;
  unsigned long long serial;
  unsigned long long retirements;  // its thread's count when its interpreter was last known live
  const Thread *abandoned_on = nullptr;  // where and in which statement a row abandoned it
  unsigned long long abandoned_in = 0;
};

namespace {

// Takes the site's interpreter from it: deleted now if it is this thread's (me, which may be
// null), handed back to its thread if that still runs, and forgotten if its thread has ended
// (and deleted it then).
void retire(Site *site, Thread *me) {
  if (site->interp == nullptr) return;  // forgotten
  Thread *owner = site->thread;
  if (me != nullptr && owner == me) {
    remove(me, site->serial);
  } else {
    const std::lock_guard<std::mutex> hold(owner->lock);
    if (!owner->ended) {
      owner->handed_back.push_back(site->serial);
      owner->anything_handed_back.store(true, std::memory_order_release);
    }
  }
  unref(owner);
  site->interp = nullptr;
  site->thread = nullptr;
}

}  // namespace

Site *adopt(Tcl_Interp *interp) {
  Thread *me = this_thread();
  collect(me);
  const unsigned long long statement = host::statement();
  retire_stale(me, statement);
  me->live.push_back(Owned{interp, ++me->serials, statement});
  me->refs++;
  return new Site{interp, me, statement, me->serials, me->retirements};
}

Tcl_Interp *usable(Site *site) {
  Thread *me = this_thread();
  collect(me);
  const unsigned long long statement = host::statement();
  if (statement != me->statement) retire_stale(me, statement);
  if (site->interp != nullptr && site->thread == me && site->statement == statement) {
    // A statement that came back (a later one's entry in between) finds its interpreters gone.
    if (site->retirements == me->retirements) return site->interp;
    if (is_live(me, site->serial)) {
      site->retirements = me->retirements;
      return site->interp;
    }
  }
  retire(site, me);
  return nullptr;
}

void renew(Site *site, Tcl_Interp *interp) {
  Thread *me = this_thread();
  const unsigned long long statement = host::statement();
  me->live.push_back(Owned{interp, ++me->serials, statement});
  me->refs++;
  *site = Site{interp, me, statement, me->serials, me->retirements};
}

void forget(Site *site) {
  Thread *owner = site->thread;
  const unsigned long long serial = site->serial;
  owner->live.erase(
      std::find_if(owner->live.begin(), owner->live.end(), [serial](const Owned &o) { return o.serial == serial; }));
  if (owner->live.empty() && owner == current_thread()) interp_guard::last_deleted();
  site->abandoned_on = owner;
  site->abandoned_in = site->statement;
  unref(owner);
  site->interp = nullptr;
  site->thread = nullptr;
}

void making_abandoned() {
  const Thread *me = current_thread();
  if (me == nullptr || me->live.empty()) interp_guard::last_deleted();
}

bool abandoned_in_statement(const Site *site) {
  return site->abandoned_on != nullptr && site->abandoned_on == current_thread() &&
         site->abandoned_in == host::statement();
}

void release(Site *site) {
  // A thread that never used Tcl (the one that closes a table, say) need not start to.
  Thread *me = current_thread();
  if (me != nullptr) {
    collect(me);
    retire_stale(me, host::statement());
  }
  retire(site, me);
  delete site;
}

}  // namespace interp_owner
