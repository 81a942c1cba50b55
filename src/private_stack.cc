#include "private_stack.h"

#if !TCL_UDF_PRIVATE_STACK

// A platform without the context switch runs Tcl on the thread's own stack.
namespace private_stack {
const char *const no_stack = "not enough memory for the stack Tcl runs on";
const char *run_abandonable(void (*fn)(void *), void *data) {
  fn(data);
  return nullptr;
}
void count_unrun() {}
bool abandonable() { return false; }
void abandon_running(const char * /*message*/) {}
void leave_if_exhausted() {}
unsigned long abandonments() { return 0; }
void call_out(void (*fn)(void *), void *data) { fn(data); }
void release() {}
}  // namespace private_stack

#else

#include <tcl.h>
#include <tclHooks.h>

namespace private_stack {
namespace {
struct Call {
  void (*fn)(void *);
  void *data;
};

// What the private stack is asked to run, and what it asks the thread's own stack to run.
struct Job {
  Call in;
  Call out;
};

// The job loop of both platforms, on the thread's own stack: runs the job on the private stack
// (switch_to_private), and each call the job asks for (call_out) here between, until the job is
// done or abandoned. Returns why it was abandoned, or null. Side effects: clears the thread's
// tclStackLimit, which the platform's code set for the job, and counts an abandonment.
template <typename Stack>
const char *run_job(Stack &s, void (*fn)(void *), void *data) {
  Job job{{fn, data}, {nullptr, nullptr}};
  s.job = &job;
  s.running = true;
  s.abandoned = nullptr;
  switch_to_private(s);
  while (job.out.fn != nullptr && s.abandoned == nullptr) {
    const Call out = job.out;
    job.out = {nullptr, nullptr};
    out.fn(out.data);
    switch_to_private(s);
  }
  tclStackLimit = nullptr;
  s.running = false;
  s.job = nullptr;
  if (s.abandoned != nullptr) s.abandoned_jobs++;
  return s.abandoned;
}

// call_out on both platforms: from the private stack, hands the call to run_job on the thread's
// own stack and resumes when it is done.
template <typename Stack>
void call_out_from(Stack &s, void (*fn)(void *), void *data) {
  if (!s.running) {
    fn(data);
    return;
  }
  s.job->out = {fn, data};
  switch_to_caller(s);
}

}  // namespace
}  // namespace private_stack

#if defined(_WIN32)

/* Windows: the private stack is a fiber's. Boost.Context's Windows switch is not in Debian's mingw.
 *
 * A row (or an interpreter's deletion, run_abandonable) that overflows the fiber's stack is
 * abandoned from a vectored exception handler, which runs on what is left of that stack and
 * switches straight back to the thread's own fiber; the overflowed fiber is deleted. Only where
 * the overflow happened in our Tcl's code (the section tcl_text) and the thread holds no Tcl
 * mutex (TclMutexesHeld), as on Linux: the C runtime's and the system's code may hold their
 * heap's or loader's lock, and any other overflow goes on to the next handler, as it would
 * without this library. */
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace private_stack {
namespace {

// A row whose stack grew beyond this much leaves its fiber deleted, so that its pages go back.
constexpr std::size_t kept = std::size_t{1} << 20;
// What a new fiber commits at once; the rest of its reserve is committed as it grows.
constexpr std::size_t first_commit = std::size_t{64} << 10;
// What a level of Tcl's recursion may call once it passed our Tcl's look (tclStackLimit).
constexpr std::size_t level_room = std::size_t{1} << 20;

const char *const exhausted = "script nests too deeply: the stack for Tcl is exhausted";

struct Stack {
  void *fiber = nullptr;   // the private stack's fiber, made on first use
  void *caller = nullptr;  // the thread's own fiber while a job runs
  Job *job = nullptr;      // the job running, if any
  bool running = false;
  bool deep = false;       // the last job committed more than `kept` of the stack
  const char *abandoned = nullptr;  // why the job running was abandoned
  unsigned long abandoned_jobs = 0;  // how many jobs were abandoned on the thread
  const char *bottom = nullptr;  // the lowest address of the fiber's reserve
  char panic_text[512];
};

thread_local Stack stack;

// Our Tcl's code, found once, before the handler is added.
std::uintptr_t tcl_code_low = 0, tcl_code_high = 0;
INIT_ONCE handler_added = INIT_ONCE_STATIC_INIT;

// Returns how many bytes of the running fiber's stack are committed.
std::size_t committed() {
  const auto *tib = reinterpret_cast<const NT_TIB *>(NtCurrentTeb());
  return static_cast<std::size_t>(static_cast<char *>(tib->StackBase) - static_cast<char *>(tib->StackLimit));
}

// The private fiber's whole life: take a job, run it, hand control back, wait for the next.
void CALLBACK serve(void * /*unused*/) {
  Stack &s = stack;
  // A new fiber's stack is committed as it grows, except where the system commits it whole at
  // once (Wine does): there no row counts as deep.
  const std::size_t at_start = committed();
  MEMORY_BASIC_INFORMATION reserve{};
  if (VirtualQuery(&at_start, &reserve, sizeof reserve) != 0) s.bottom = static_cast<const char *>(reserve.AllocationBase);
  for (;;) {
    // Our Tcl fails a level that would start in the last level_room of the stack.
    if (s.bottom != nullptr) tclStackLimit = s.bottom + level_room;
    s.job->in.fn(s.job->in.data);
    s.deep = committed() > at_start + kept;
    SwitchToFiber(s.caller);
  }
}

// Leaves the running job for good: the thread's own fiber resumes in run. Runs on the private
// fiber, in an exception handler or Tcl's panic handler.
[[noreturn]] void leave(Stack &s, const char *why) {
  s.abandoned = why;
  SwitchToFiber(s.caller);
  std::abort();  // the fiber is never resumed
}

// Leaves a row whose fiber overflowed in Tcl's code; passes everything else on.
LONG CALLBACK on_exception(EXCEPTION_POINTERS *e) {
  if (e->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
  Stack &s = stack;
  if (!s.running || GetCurrentFiber() != s.fiber) return EXCEPTION_CONTINUE_SEARCH;
#if defined(_WIN64)
  const auto pc = static_cast<std::uintptr_t>(e->ContextRecord->Rip);
#else
  const auto pc = static_cast<std::uintptr_t>(e->ContextRecord->Eip);
#endif
  if (pc < tcl_code_low || pc >= tcl_code_high || TclMutexesHeld() != 0) return EXCEPTION_CONTINUE_SEARCH;
  leave(s, exhausted);
}

// Finds the section tcl_text of this DLL, where the build put our Tcl's code; without it no
// overflow is left from.
BOOL CALLBACK add_handler(INIT_ONCE * /*once*/, void * /*unused*/, void ** /*unused*/) {
  HMODULE self = nullptr;
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(reinterpret_cast<void *>(&Tcl_EvalEx)), &self) == 0)
    return TRUE;
  const auto *base = reinterpret_cast<const char *>(self);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
  for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; i++, section++) {
    if (std::memcmp(section->Name, "tcl_text", IMAGE_SIZEOF_SHORT_NAME) != 0) continue;
    tcl_code_low = reinterpret_cast<std::uintptr_t>(base + section->VirtualAddress);
    tcl_code_high = tcl_code_low + section->Misc.VirtualSize;
    AddVectoredExceptionHandler(1, on_exception);
    break;
  }
  return TRUE;
}

bool reserve(Stack &s) {
  InitOnceExecuteOnce(&handler_added, add_handler, nullptr, nullptr);
  for (const std::size_t size : sizes) {
    s.fiber = CreateFiberEx(first_commit, size, FIBER_FLAG_FLOAT_SWITCH, serve, nullptr);
    if (s.fiber != nullptr) return true;
  }
  return false;
}

void switch_to_private(Stack &s) { SwitchToFiber(s.fiber); }
void switch_to_caller(Stack &s) { SwitchToFiber(s.caller); }

// Runs the job on the private fiber; returns why it was abandoned, or null.
const char *execute(Stack &s, void (*fn)(void *), void *data) {
  // Only a fiber can switch to another. A thread that is one already (the server made it so)
  // is left as it is; one that is not becomes one for the length of the job only.
  const bool converted = IsThreadAFiber() == FALSE;
  s.caller = converted ? ConvertThreadToFiberEx(nullptr, FIBER_FLAG_FLOAT_SWITCH) : GetCurrentFiber();
  if (s.caller == nullptr) return no_stack;
  const char *why = run_job(s, fn, data);
  if (converted) ConvertFiberToThread();
  if (s.deep || why != nullptr) {
    DeleteFiber(s.fiber);
    s.fiber = nullptr;
    s.deep = false;
  }
  return why;
}

}  // namespace

const char *const no_stack = "not enough memory for the stack Tcl runs on";

const char *run_abandonable(void (*fn)(void *), void *data) {
  Stack &s = stack;
  if (s.running) {
    fn(data);
    return nullptr;
  }
  if (s.fiber == nullptr && !reserve(s)) return no_stack;
  return execute(s, fn, data);
}

void count_unrun() { stack.abandoned_jobs++; }

bool abandonable() {
  const Stack &s = stack;
  return s.running && TclMutexesHeld() == 0 && GetCurrentFiber() == s.fiber;
}

void abandon_running(const char *message) {
  Stack &s = stack;
  if (!abandonable()) return;
  std::snprintf(s.panic_text, sizeof s.panic_text, "Tcl panicked: %s", message);
  leave(s, s.panic_text);
}

void leave_if_exhausted() {}


unsigned long abandonments() { return stack.abandoned_jobs; }

void call_out(void (*fn)(void *), void *data) { call_out_from(stack, fn, data); }

void release() {
  Stack &s = stack;
  if (s.fiber == nullptr || s.running) return;
  DeleteFiber(s.fiber);
  const unsigned long abandoned = s.abandoned_jobs;
  s = Stack{};
  s.abandoned_jobs = abandoned;
}

}  // namespace private_stack

#else

/* Linux: the private stack is a mapping of our own, switched to with Boost.Context; where the
 * system maps no more (a bound on the process's data), memory the heap holds free instead.
 *
 * Below the stack lies a guard of PROT_NONE pages, larger than Tcl's largest frame, so that no
 * frame can step over it into the mapping below: the lowest 256 KiB of the guard, eight of our
 * Tcl's largest frames (32 KiB at most: tests/check-frames checks the build), are a hard guard,
 * and 4 MiB above it a soft one (below).
 *
 * A row (or an interpreter's deletion, run_abandonable) that runs into the guard is abandoned from
 * our SIGSEGV handler, which runs on an alternate signal stack and switches straight back to the
 * thread's own stack. That is sound
 * only where the thread holds no lock, for no other thread could take it again:
 *   - glibc's malloc arena locks, stdio's and the loader's are held only while code of libc or
 *     ld.so runs, and that code calls nothing of Tcl's; Tcl's threaded allocator (tclThreadAlloc.c)
 *     takes its shared pool's locks through Tcl_MutexLock, as do all other Tcl mutexes but a
 *     handful of Tcl's own (initLock and globalLock around process set-up and finalization and
 *     sync-object bookkeeping, counted too, and the notifier's around its waits, which ours
 *     replaces);
 *   - so a fault is left from only when its instruction is in our Tcl's code (the section
 *     tcl_text, not libc's, ld.so's, zlib's or ours) and the thread holds no Tcl mutex (our Tcl
 *     counts them, TclMutexesHeld). A frame that
 *     has made one call can no longer fault in its own frame (the call's return address lay below
 *     it), so a lock taken by a call into libc is already released or held by libc code when a
 *     deeper frame faults.
 * Any other fault in the soft guard (the guard's upper part) unprotects the guard from there up and
 * lets the code run on, marked exhausted: the first fault in a new page comes where each level of
 * the recursion goes deepest, which may be in libc every time (a `socket` at each level, say), so
 * the row is left instead at the next safe point Tcl offers, its limit check, which calls the kill
 * check's handler (leave_if_exhausted) between commands every 10 ms. The soft guard has room for
 * that. A fault in the hard guard that is still not safe to leave, and every fault elsewhere, goes
 * on to the handler installed before ours (the server's crash report), as it would without this
 * library. */

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/context/detail/fcontext.hpp>


#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef VALGRIND_STACK_REGISTER
#define VALGRIND_STACK_REGISTER(lo, hi) 0U
#define VALGRIND_STACK_DEREGISTER(id) ((void)(id))
#define RUNNING_ON_VALGRIND 0
#endif

// AddressSanitizer must be told of every switch (gcc and clang say in different ways that it is on).
#if defined(__SANITIZE_ADDRESS__)
#define TCL_UDF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TCL_UDF_ASAN 1
#endif
#endif
#if defined(TCL_UDF_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ASAN_START_SWITCH(save, bottom, size) __sanitizer_start_switch_fiber(save, bottom, size)
#define ASAN_FINISH_SWITCH(save, bottom, size) __sanitizer_finish_switch_fiber(save, bottom, size)
#define ASAN_UNPOISON(at, size) __asan_unpoison_memory_region(at, size)
#else
#define ASAN_START_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define ASAN_FINISH_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define ASAN_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace ctx = boost::context::detail;

namespace private_stack {
namespace {

// Pages below this much of the stack's top are handed back to the system after a deep row.
constexpr std::size_t kept = std::size_t{1} << 20;
constexpr unsigned long canary = 0x5eedc0ffee15deadUL;
constexpr std::size_t hard_guard = std::size_t{256} << 10;
constexpr std::size_t soft_guard = std::size_t{4} << 20;
constexpr std::size_t soft_step = std::size_t{256} << 10;
// What a level of Tcl's recursion may call once it passed our Tcl's look (tclStackLimit): Tcl's
// frames are at most 17 KB, libc's resolver takes tens of KB.
constexpr std::size_t level_room = std::size_t{1} << 20;
// Our handler and the server's crash report, which may run on it, need little; only pages
// touched take memory.
constexpr std::size_t signal_stack_size = std::size_t{256} << 10;

const char *const exhausted = "script nests too deeply: the stack for Tcl is exhausted";

struct Stack {
  char *map = nullptr;      // guard, then the usable stack up to map + mapped
  std::size_t mapped = 0;
  std::size_t size = 0;     // usable bytes above bottom
  bool from_heap = false;   // map is the heap's (take_memory)
  char *bottom = nullptr;   // lowest usable byte
  bool soft_open = false;   // a fault unprotected (part of) the soft guard
  bool exhausted = false;   // ...and the job is to be left at the next safe point
  ctx::fcontext_t context = nullptr;  // where the private stack waits for its next job
  ctx::fcontext_t caller = nullptr;   // where the thread's own stack waits while a job runs
  Job *job = nullptr;                 // the job running, if any
  bool running = false;
  const char *abandoned = nullptr;    // why the job running was abandoned
  unsigned long abandoned_jobs = 0;  // how many jobs were abandoned on the thread
  bool restore_mask = false;          // left from a signal handler, which blocked fault_mask
  sigset_t fault_mask;                // the thread's signal mask when it faulted
  char panic_text[512];
  void *signal_stack = nullptr;       // the alternate signal stack we gave the thread, if any
  bool signal_stack_from_heap = false;
  unsigned valgrind_id = 0;
  void *asan_fake_stack = nullptr;
  const void *caller_bottom = nullptr;
  std::size_t caller_size = 0;
};

thread_local Stack stack;

// Process-wide, set once before our handler is installed: the handler before ours, Tcl's code,
// and the key under which each thread that has a private stack finds it (pthread_getspecific is
// safe in a signal handler, a thread_local of a loaded library is not before its first use).
struct sigaction previous;
std::uintptr_t tcl_code_low = 0, tcl_code_high = 0;
pthread_key_t stack_key;
std::once_flag handler_installed;

unsigned long *canary_slot(const Stack &s) { return reinterpret_cast<unsigned long *>(s.bottom + s.size - kept); }

// Leaves the private stack for the thread's own, and returns when it is resumed.
void switch_to_caller(Stack &s) {
  ASAN_START_SWITCH(&s.asan_fake_stack, s.caller_bottom, s.caller_size);
  s.caller = ctx::jump_fcontext(s.caller, nullptr).fctx;
  ASAN_FINISH_SWITCH(s.asan_fake_stack, &s.caller_bottom, &s.caller_size);
}

// Leaves the running job for good: the thread's own stack resumes in run_abandonable. Runs on the
// private stack or on the signal stack of a fault on it.
[[noreturn]] void leave(Stack &s, const char *why) {
  s.abandoned = why;
  ASAN_START_SWITCH(nullptr, s.caller_bottom, s.caller_size);
  ctx::jump_fcontext(s.caller, nullptr);
  __builtin_unreachable();
}

// The private stack's whole life: take a job, run it, hand control back, wait for the next.
void serve(ctx::transfer_t from) {
  Stack &s = stack;
  s.caller = from.fctx;
  ASAN_FINISH_SWITCH(nullptr, &s.caller_bottom, &s.caller_size);
  for (;;) {
    s.job->in.fn(s.job->in.data);
    switch_to_caller(s);
  }
}

// Our Tcl's code, the section the linker bounds (tools/build-tcl).
extern "C" const char __start_tcl_text[], __stop_tcl_text[];  // NOLINT(bugprone-reserved-identifier)

// Hands the fault to the handler installed before ours; with none, the fault, which recurs when
// the handler returns, ends the process.
void pass_on(int signal, siginfo_t *info, void *context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    std::signal(signal, SIG_DFL);
  } else {
    previous.sa_handler(signal);
  }
}

// Whether the fault context is on s's stack, in our Tcl's code, with no Tcl mutex held.
bool safe_to_leave(const Stack &s, const ucontext_t *uc) {
#if defined(__x86_64__)
  const auto pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const auto sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  const auto pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
  const auto sp = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
  const std::uintptr_t pc = 0, sp = 0;
#endif
  const auto low = reinterpret_cast<std::uintptr_t>(s.map);
  return sp >= low && sp < low + s.mapped && pc >= tcl_code_low && pc < tcl_code_high && TclMutexesHeld() == 0;
}

// Our SIGSEGV handler, on the thread's alternate signal stack. Leaves a row whose stack ran into
// the guard, opens the soft guard to let it run on to a safe place, or passes the fault on.
void on_fault(int signal, siginfo_t *info, void *context) {
  auto *s = static_cast<Stack *>(pthread_getspecific(stack_key));
  auto *at = static_cast<char *>(info->si_addr);
  if (s != nullptr && s->running && at >= s->map && at < s->bottom) {
    const auto *uc = static_cast<const ucontext_t *>(context);
    if (safe_to_leave(*s, uc)) {
      s->fault_mask = uc->uc_sigmask;
      s->restore_mask = true;
      leave(*s, exhausted);
    }
    char *soft = s->map + hard_guard;
    if (at >= soft) {
      char *from = soft + static_cast<std::size_t>(at - soft) / soft_step * soft_step;
      if (mprotect(from, static_cast<std::size_t>(s->bottom - from), PROT_READ | PROT_WRITE) == 0) {
        s->soft_open = true;
        s->exhausted = true;
        return;
      }
    }
  }
  pass_on(signal, info, context);
}

void install_handler() {
  tcl_code_low = reinterpret_cast<std::uintptr_t>(__start_tcl_text);
  tcl_code_high = reinterpret_cast<std::uintptr_t>(__stop_tcl_text);
  if (tcl_code_low == 0 || pthread_key_create(&stack_key, nullptr) != 0) return;
  struct sigaction ours = {};
  ours.sa_sigaction = on_fault;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  sigaction(SIGSEGV, &ours, &previous);
}

// Returns `bytes` of memory for a stack, page-aligned: fresh pages where the system maps them,
// else memory the heap holds free (under a bound on the process's data, which still counts what
// the C library freed but keeps mapped). *from_heap says which; null where neither can be had.
char *take_memory(std::size_t bytes, bool *from_heap) {
  void *map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  *from_heap = map == MAP_FAILED;
  if (!*from_heap) return static_cast<char *>(map);
  return static_cast<char *>(std::aligned_alloc(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), bytes));
}

// Gives back what take_memory returned, its guard pages writable again first for the heap.
void give_back_memory(char *memory, std::size_t bytes, bool from_heap) {
  if (!from_heap) {
    munmap(memory, bytes);
    return;
  }
  mprotect(memory, bytes, PROT_READ | PROT_WRITE);
  std::free(memory);
}

// Gives the thread an alternate signal stack if it has none; once per thread.
void give_signal_stack(Stack &s) {
  stack_t current = {};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  bool from_heap = false;
  char *memory = take_memory(signal_stack_size, &from_heap);
  if (memory == nullptr) return;
  stack_t ours = {};
  ours.ss_sp = memory;
  ours.ss_size = signal_stack_size;
  if (sigaltstack(&ours, nullptr) != 0) {
    give_back_memory(memory, signal_stack_size, from_heap);
    return;
  }
  s.signal_stack = memory;
  s.signal_stack_from_heap = from_heap;
}

bool reserve(Stack &s) {
  std::call_once(handler_installed, install_handler);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t guard = (hard_guard + soft_guard + page - 1) / page * page;
  for (const std::size_t size : sizes) {
    const std::size_t mapped = size + guard;
    bool from_heap = false;
    char *map = take_memory(mapped, &from_heap);
    if (map == nullptr) continue;
    if (mprotect(map, guard, PROT_NONE) != 0) {
      give_back_memory(map, mapped, from_heap);
      continue;
    }
    s.map = map;
    s.from_heap = from_heap;
    s.mapped = mapped;
    s.size = size;
    s.bottom = s.map + guard;
    s.valgrind_id = VALGRIND_STACK_REGISTER(s.bottom, s.bottom + size);
    s.context = ctx::make_fcontext(s.bottom + size, size, serve);
    *canary_slot(s) = canary;
    if (tcl_code_low != 0) {
      if (s.signal_stack == nullptr) give_signal_stack(s);
      pthread_setspecific(stack_key, &s);
    }
    return true;
  }
  return false;
}

// A row that went deeper than `kept` leaves its pages resident; return them. A row that opened
// the soft guard gets it closed again.
void trim(Stack &s) {
  if (s.soft_open) {
    mprotect(s.map + hard_guard, static_cast<std::size_t>(s.bottom - s.map) - hard_guard, PROT_NONE);
    s.soft_open = false;
  }
  if (*canary_slot(s) == canary) return;
  madvise(s.bottom, s.size - kept, MADV_DONTNEED);
  *canary_slot(s) = canary;
}

// Unmaps the stack of an abandoned job, whose frames must never run again; the next job reserves
// a new one.
void discard(Stack &s) {
  VALGRIND_STACK_DEREGISTER(s.valgrind_id);
  ASAN_UNPOISON(s.bottom, s.size);
  give_back_memory(s.map, s.mapped, s.from_heap);
  s.map = nullptr;
  s.soft_open = false;
  s.context = nullptr;
}

// Switches to the private stack and returns when it switches back, done or asking for a call out.
void switch_to_private(Stack &s) {
  void *fake_stack = nullptr;
  ASAN_START_SWITCH(&fake_stack, s.bottom, s.size);
  s.context = ctx::jump_fcontext(s.context, nullptr).fctx;
  ASAN_FINISH_SWITCH(fake_stack, nullptr, nullptr);
}

// Runs the job on s until it is done or abandoned; returns why it was abandoned, or null.
const char *execute(Stack &s, void (*fn)(void *), void *data) {
  s.exhausted = false;
  // Our Tcl fails a level that would start in the last level_room of the stack.
  tclStackLimit = s.bottom + level_room;
  const char *why = run_job(s, fn, data);
  if (why == nullptr) {
    trim(s);
    return nullptr;
  }
  if (s.restore_mask) pthread_sigmask(SIG_SETMASK, &s.fault_mask, nullptr);
  s.restore_mask = false;
  discard(s);
  return why;
}

// Puts back the handler before ours when the library is closed (DROP FUNCTION).
struct Uninstall {
  Uninstall() = default;
  Uninstall(const Uninstall &) = delete;
  Uninstall &operator=(const Uninstall &) = delete;
  ~Uninstall() {
    struct sigaction now = {};
    if (sigaction(SIGSEGV, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == on_fault)
      sigaction(SIGSEGV, &previous, nullptr);
  }
} uninstall;

}  // namespace

const char *const no_stack = "not enough memory for the stack Tcl runs on";

const char *run_abandonable(void (*fn)(void *), void *data) {
  Stack &s = stack;
  if (s.running) {
    fn(data);
    return nullptr;
  }
  if (s.map == nullptr && !reserve(s)) return no_stack;
  return execute(s, fn, data);
}

void count_unrun() { stack.abandoned_jobs++; }

bool abandonable() {
  const Stack &s = stack;
  if (!s.running || TclMutexesHeld() != 0) return false;
  // Only on the private stack itself: not in a call out to the server.
  const char here = 0;
  return &here >= s.map && &here < s.map + s.mapped;
}

void abandon_running(const char *message) {
  Stack &s = stack;
  if (!abandonable()) return;
  std::snprintf(s.panic_text, sizeof s.panic_text, "Tcl panicked: %s", message);
  s.restore_mask = false;
  leave(s, s.panic_text);
}

void leave_if_exhausted() {
  Stack &s = stack;
  if (s.exhausted && abandonable()) leave(s, exhausted);
}

unsigned long abandonments() { return stack.abandoned_jobs; }

void call_out(void (*fn)(void *), void *data) { call_out_from(stack, fn, data); }

void release() {
  Stack &s = stack;
  if (s.running) return;
  if (s.map != nullptr) {
    VALGRIND_STACK_DEREGISTER(s.valgrind_id);
    give_back_memory(s.map, s.mapped, s.from_heap);
  }
  if (s.signal_stack != nullptr) {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    give_back_memory(static_cast<char *>(s.signal_stack), signal_stack_size, s.signal_stack_from_heap);
  }
  if (tcl_code_low != 0) pthread_setspecific(stack_key, nullptr);
  const unsigned long abandoned = s.abandoned_jobs;
  s = Stack{};
  s.abandoned_jobs = abandoned;
}

}  // namespace private_stack

#endif

#endif
