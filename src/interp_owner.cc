#include "interp_owner.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "host.h"
#include "interp_guard.h"
#include "private_stack.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace interp_owner {
namespace {

// A thread that has created interpreters. It lives while the thread runs or a site names it, so
// that a site whose thread has ended can still tell so.
struct Thread {
  std::vector<Tcl_Interp *> live;  // created here and not yet deleted; only this thread uses it
  std::mutex lock;                 // guards ended and handed_back
  bool ended = false;
  std::vector<Tcl_Interp *> handed_back;  // live ones whose call sites ended on other threads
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

// Deletes interp, one of this thread's live interpreters (on the private stack: deletion runs
// scripts and tears down namespaces, which recurses).
void remove(Thread *t, Tcl_Interp *interp) {
  t->live.erase(std::find(t->live.begin(), t->live.end(), interp));
  Deletion d{interp, t->live.empty()};
  private_stack::run(delete_interp, &d);
}

// Runs at thread exit: deletes what the thread still owns, whoever refers to it, then releases
// Tcl's data for the thread and its private stack.
void thread_ended(Thread *thread) {
  {
    const std::lock_guard<std::mutex> hold(thread->lock);
    thread->ended = true;
    thread->handed_back.clear();
  }
  for (Tcl_Interp *interp : thread->live) {
    Deletion d{interp, interp == thread->live.back()};
    private_stack::run(delete_interp, &d);
  }
  thread->live.clear();
  Tcl_FinalizeThread();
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
  std::vector<Tcl_Interp *> doomed;
  {
    const std::lock_guard<std::mutex> hold(me->lock);
    doomed.swap(me->handed_back);
    me->anything_handed_back.store(false, std::memory_order_relaxed);
  }
  for (Tcl_Interp *interp : doomed) remove(me, interp);
}

}  // namespace

struct Site {
  Tcl_Interp *interp;
  Thread *thread;
  unsigned long long statement;
};

namespace {

// Takes the site's interpreter from it: deleted now if it is this thread's (me, which may be
// null), handed back to its thread if that still runs, and forgotten if its thread has ended
// (and deleted it then).
void retire(Site *site, Thread *me) {
  Thread *owner = site->thread;
  if (me != nullptr && owner == me) {
    remove(me, site->interp);
  } else {
    const std::lock_guard<std::mutex> hold(owner->lock);
    if (!owner->ended) {
      owner->handed_back.push_back(site->interp);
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
  me->live.push_back(interp);
  me->refs++;
  return new Site{interp, me, host::statement()};
}

Tcl_Interp *usable(Site *site) {
  Thread *me = this_thread();
  collect(me);
  if (site->thread == me && site->statement == host::statement()) return site->interp;
  retire(site, me);
  return nullptr;
}

void renew(Site *site, Tcl_Interp *interp) {
  Thread *me = this_thread();
  me->live.push_back(interp);
  me->refs++;
  *site = Site{interp, me, host::statement()};
}

void release(Site *site) {
  // A thread that never used Tcl (the one that closes a table, say) need not start to.
  Thread *me = current_thread();
  if (me != nullptr) collect(me);
  retire(site, me);
  delete site;
}

}  // namespace interp_owner
