#include "thread_exit_guard.h"

#include <tcl.h>

#include "private_stack.h"

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <mutex>

// Windows runs thread_local destructors from a TLS callback, under the loader lock, where
// Tcl_FinalizeThread can deadlock (closing a channel waits for its helper thread, which cannot end
// while the lock is held). A fiber-local value's callback runs at thread exit before that lock is
// taken, so the thread's count of interpreters lives in one.
namespace thread_exit_guard {
namespace {

DWORD slot = FLS_OUT_OF_INDEXES;
std::once_flag slot_made;

// Whether the process is exiting: its other threads are gone then, maybe holding Tcl's locks.
bool process_exiting() {
  using Query = BOOLEAN(WINAPI *)();
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));
  return query != nullptr && query() != 0;
}

// Runs when a thread whose value is set ends; the value is its count of live interpreters + 1.
void WINAPI on_thread_exit(void *value) {
  if (process_exiting()) return;
  // An interpreter nobody deleted still needs Tcl's thread data; leave Tcl alone then.
  if (reinterpret_cast<std::uintptr_t>(value) == 1) Tcl_FinalizeThread();
  private_stack::release();
}

// Adds delta to the calling thread's count, making the slot on first use. The slot's callback
// lives in this DLL, so the DLL is pinned: it stays loaded, even after DROP FUNCTION, until the
// process ends, and no thread's callback can outlive its code.
void count(int delta) {
  std::call_once(slot_made, [] {
    HMODULE self = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCSTR>(reinterpret_cast<void *>(&on_thread_exit)), &self))
      slot = FlsAlloc(on_thread_exit);
  });
  if (slot == FLS_OUT_OF_INDEXES) return;
  auto value = reinterpret_cast<std::uintptr_t>(FlsGetValue(slot));
  if (value == 0) value = 1;
  FlsSetValue(slot, reinterpret_cast<void *>(value + static_cast<std::uintptr_t>(delta)));
}

}  // namespace

void interp_created() { count(1); }
void interp_deleted() { count(-1); }

}  // namespace thread_exit_guard

#else

namespace thread_exit_guard {
namespace {

struct Guard {
  int interps = 0;
  Guard() = default;
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
  // Runs at thread exit. The C++ runtime keeps this library loaded until it has run, even when
  // the function was dropped meanwhile.
  ~Guard() {
    // An interpreter nobody deleted still needs Tcl's thread data; leave Tcl alone then.
    if (interps == 0) Tcl_FinalizeThread();
    private_stack::release();
  }
};

thread_local Guard guard;

}  // namespace

void interp_created() { guard.interps++; }
void interp_deleted() { guard.interps--; }

}  // namespace thread_exit_guard

#endif
