#include "heap.h"

#ifndef _WIN32
#include <malloc.h>
#include <sys/resource.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace heap {

namespace {

// Enough for Tcl to end a thread or finish an allocation under a lock; touched, so that it is
// real memory under a bound on resident memory (a cgroup) as under one on address space.
constexpr std::size_t reserve_size = std::size_t{4} << 20;
std::atomic<void *> reserve{nullptr};

}  // namespace

bool hold_reserve() {
  if (reserve.load(std::memory_order_acquire) != nullptr) return true;
  void *taken = std::malloc(reserve_size);
  if (taken == nullptr) return false;
  std::memset(taken, 1, reserve_size);
  void *none = nullptr;
  if (!reserve.compare_exchange_strong(none, taken)) std::free(taken);  // another thread's is held
  return true;
}

bool give_back_reserve() {
  void *held = reserve.exchange(nullptr);
  if (held == nullptr) return false;
  std::free(held);
  return true;
}

#ifdef _WIN32

void give_back() {}

unsigned long long in_use() { return 0; }

#else

namespace {

// 64 MB of 4 KB pages; larger pages only make the count smaller.
constexpr long fault_threshold = 16384;

// The thread's page faults when it last gave memory back.
thread_local long faults_then = 0;

}  // namespace

void give_back() {
  struct rusage usage {};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return;
  const long faults = usage.ru_minflt + usage.ru_majflt;
  if (faults - faults_then < fault_threshold) return;
  malloc_trim(0);
  faults_then = faults;
}

unsigned long long in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

#endif

}  // namespace heap
