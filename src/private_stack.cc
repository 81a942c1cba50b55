#include "private_stack.h"

#if !TCL_UDF_PRIVATE_STACK

// A platform without the context switch runs Tcl on the thread's own stack.
namespace private_stack {
void run(void (*fn)(void *), void *data) { fn(data); }
void call_out(void (*fn)(void *), void *data) { fn(data); }
void release() {}
}  // namespace private_stack

#else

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

}  // namespace
}  // namespace private_stack

#if defined(_WIN32)

// Windows: the private stack is a fiber's. Boost.Context's Windows switch is not in Debian's mingw.
#include <windows.h>

namespace private_stack {
namespace {

// A row whose stack grew beyond this much leaves its fiber deleted, so that its pages go back.
constexpr std::size_t kept = std::size_t{1} << 20;
// What a new fiber commits at once; the rest of its reserve is committed as it grows.
constexpr std::size_t first_commit = std::size_t{64} << 10;

struct Stack {
  void *fiber = nullptr;   // the private stack's fiber, made on first use
  void *caller = nullptr;  // the thread's own fiber while a job runs
  Job *job = nullptr;      // the job running, if any
  bool running = false;
  bool refused = false;    // no size could be reserved: run on the thread's own stack
  bool deep = false;       // the last job committed more than `kept` of the stack
};

thread_local Stack stack;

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
  for (;;) {
    s.job->in.fn(s.job->in.data);
    s.deep = committed() > at_start + kept;
    SwitchToFiber(s.caller);
  }
}

bool reserve(Stack &s) {
  for (const std::size_t size : sizes) {
    s.fiber = CreateFiberEx(first_commit, size, FIBER_FLAG_FLOAT_SWITCH, serve, nullptr);
    if (s.fiber != nullptr) return true;
  }
  s.refused = true;
  return false;
}

}  // namespace

void run(void (*fn)(void *), void *data) {
  Stack &s = stack;
  if (s.running || s.refused || (s.fiber == nullptr && !reserve(s))) {
    fn(data);
    return;
  }
  // Only a fiber can switch to another. A thread that is one already (the server made it so)
  // is left as it is; one that is not becomes one for the length of the job only.
  const bool converted = IsThreadAFiber() == FALSE;
  s.caller = converted ? ConvertThreadToFiberEx(nullptr, FIBER_FLAG_FLOAT_SWITCH) : GetCurrentFiber();
  if (s.caller == nullptr) {
    fn(data);
    return;
  }
  Job job{{fn, data}, {nullptr, nullptr}};
  s.job = &job;
  s.running = true;
  SwitchToFiber(s.fiber);
  while (job.out.fn != nullptr) {
    const Call out = job.out;
    job.out = {nullptr, nullptr};
    out.fn(out.data);
    SwitchToFiber(s.fiber);
  }
  s.running = false;
  s.job = nullptr;
  if (converted) ConvertFiberToThread();
  if (s.deep) {
    DeleteFiber(s.fiber);
    s.fiber = nullptr;
    s.deep = false;
  }
}

void call_out(void (*fn)(void *), void *data) {
  Stack &s = stack;
  if (!s.running) {
    fn(data);
    return;
  }
  s.job->out = {fn, data};
  SwitchToFiber(s.caller);
}

void release() {
  Stack &s = stack;
  if (s.fiber == nullptr || s.running) return;
  DeleteFiber(s.fiber);
  s = Stack{};
}

}  // namespace private_stack

#else

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef VALGRIND_STACK_REGISTER
#define VALGRIND_STACK_REGISTER(lo, hi) 0U
#define VALGRIND_STACK_DEREGISTER(id) ((void)(id))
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
#include <sanitizer/common_interface_defs.h>
#define ASAN_START_SWITCH(save, bottom, size) __sanitizer_start_switch_fiber(save, bottom, size)
#define ASAN_FINISH_SWITCH(save, bottom, size) __sanitizer_finish_switch_fiber(save, bottom, size)
#else
#define ASAN_START_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define ASAN_FINISH_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#endif

namespace ctx = boost::context::detail;

namespace private_stack {
namespace {

// Pages below this much of the stack's top are handed back to the system after a deep row.
constexpr std::size_t kept = std::size_t{1} << 20;
constexpr unsigned long canary = 0x5eedc0ffee15deadUL;

struct Stack {
  char *map = nullptr;      // guard page(s), then the usable stack up to map + mapped
  std::size_t mapped = 0;
  std::size_t size = 0;     // usable bytes above bottom
  bool refused = false;     // no size could be mapped: run on the thread's own stack
  char *bottom = nullptr;   // lowest usable byte
  ctx::fcontext_t context = nullptr;  // where the private stack waits for its next job
  ctx::fcontext_t caller = nullptr;   // where the thread's own stack waits while a job runs
  Job *job = nullptr;                 // the job running, if any
  bool running = false;
  unsigned valgrind_id = 0;
  void *asan_fake_stack = nullptr;
  const void *caller_bottom = nullptr;
  std::size_t caller_size = 0;
};

thread_local Stack stack;

unsigned long *canary_slot(const Stack &s) { return reinterpret_cast<unsigned long *>(s.bottom + s.size - kept); }

// Leaves the private stack for the thread's own, and returns when it is resumed.
void switch_to_caller(Stack &s) {
  ASAN_START_SWITCH(&s.asan_fake_stack, s.caller_bottom, s.caller_size);
  s.caller = ctx::jump_fcontext(s.caller, nullptr).fctx;
  ASAN_FINISH_SWITCH(s.asan_fake_stack, &s.caller_bottom, &s.caller_size);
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

bool reserve(Stack &s) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (const std::size_t size : sizes) {
    const std::size_t mapped = size + page;
    void *map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) continue;
    // The guard page turns an overflow of even this stack into a fault, never into a write
    // to whatever lies below it.
    if (mprotect(map, page, PROT_NONE) != 0) {
      munmap(map, mapped);
      continue;
    }
    s.map = static_cast<char *>(map);
    s.mapped = mapped;
    s.size = size;
    s.bottom = s.map + page;
    s.valgrind_id = VALGRIND_STACK_REGISTER(s.bottom, s.bottom + size);
    s.context = ctx::make_fcontext(s.bottom + size, size, serve);
    *canary_slot(s) = canary;
    return true;
  }
  s.refused = true;
  return false;
}

// A row that went deeper than `kept` leaves its pages resident; return them.
void trim(Stack &s) {
  if (*canary_slot(s) == canary) return;
  madvise(s.bottom, s.size - kept, MADV_DONTNEED);
  *canary_slot(s) = canary;
}

// Switches to the private stack and returns when it switches back, done or asking for a call out.
void switch_to_private(Stack &s) {
  void *fake_stack = nullptr;
  ASAN_START_SWITCH(&fake_stack, s.bottom, s.size);
  s.context = ctx::jump_fcontext(s.context, nullptr).fctx;
  ASAN_FINISH_SWITCH(fake_stack, nullptr, nullptr);
}

}  // namespace

void run(void (*fn)(void *), void *data) {
  Stack &s = stack;
  if (s.running || s.refused || (s.map == nullptr && !reserve(s))) {
    fn(data);
    return;
  }
  Job job{{fn, data}, {nullptr, nullptr}};
  s.job = &job;
  s.running = true;
  switch_to_private(s);
  while (job.out.fn != nullptr) {
    const Call out = job.out;
    job.out = {nullptr, nullptr};
    out.fn(out.data);
    switch_to_private(s);
  }
  s.running = false;
  s.job = nullptr;
  trim(s);
}

void call_out(void (*fn)(void *), void *data) {
  Stack &s = stack;
  if (!s.running) {
    fn(data);
    return;
  }
  s.job->out = {fn, data};
  switch_to_caller(s);
}

void release() {
  Stack &s = stack;
  if (s.map == nullptr || s.running) return;
  VALGRIND_STACK_DEREGISTER(s.valgrind_id);
  munmap(s.map, s.mapped);
  s = Stack{};
}

}  // namespace private_stack

#endif

#endif
