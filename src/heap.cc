#include "heap.h"

#ifndef _WIN32
#include <malloc.h>
#include <sys/resource.h>
#endif

namespace heap {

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
