#include "tcl_locks.h"

#include <dlfcn.h>

// Our definitions must be exported, however the library's visibility is set.
#pragma GCC visibility push(default)
#include <tcl.h>
#pragma GCC visibility pop
// tcl.h makes them nothing for builds without threads; Debian's libtcl has them.
#undef Tcl_MutexLock
#undef Tcl_MutexUnlock

namespace {

thread_local int count = 0;
thread_local unsigned long taken = 0;  // locks ever taken through ours
bool bound = false;                    // written once by check_bound(), before any row

using MutexCall = void (*)(Tcl_Mutex *);

// Tcl's own, the next definition after ours in the loader's order.
MutexCall tcl(const char *name) { return reinterpret_cast<MutexCall>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" {

void Tcl_MutexLock(Tcl_Mutex *mutex) {
  static const MutexCall lock = tcl("Tcl_MutexLock");
  lock(mutex);
  count++;
  taken++;
}

void Tcl_MutexUnlock(Tcl_Mutex *mutex) {
  static const MutexCall unlock = tcl("Tcl_MutexUnlock");
  count--;
  unlock(mutex);
}

}  // extern "C"

namespace tcl_locks {

int held() { return bound ? count : 1 << 20; }

void check_bound() {
  // Looking an encoding up takes Tcl's encoding mutex.
  const unsigned long before = taken;
  Tcl_FreeEncoding(Tcl_GetEncoding(nullptr, "utf-8"));
  bound = taken != before;
}

}  // namespace tcl_locks
