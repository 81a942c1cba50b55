// The server's session of each thread as the library looks it up in the running process: its kill
// state, with a switch that tests turn, and its statement. Linked into every test binary but
// startup_test, which shows a host without them.
#include <pthread.h>

#include <atomic>

#include "fake_host.h"

namespace {
std::atomic<int> level{0};
std::atomic<unsigned> error_number{1317};
std::atomic<int> checks{0};
std::atomic<int> checks_off_stack{0};

// Each thread's session, with the query id of the statement it runs.
struct Session {
  unsigned long long query_id = 1;
};
thread_local Session session;

// Whether `p` lies in the calling thread's own stack (whose bounds glibc finds slowly: once).
bool on_own_stack(const void *p) {
  static thread_local void *low = nullptr;
  static thread_local size_t size = 0;
  if (low == nullptr) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
  }
  return p >= low && p < static_cast<char *>(low) + size;
}
}  // namespace

namespace fake_host {
void set_kill(int kill_level, unsigned reason) {
  error_number = reason;
  level = kill_level;
}
int kill_checks() { return checks; }
int kill_checks_off_stack() { return checks_off_stack; }
void next_statement() { session.query_id++; }
void previous_statement() { session.query_id--; }
}  // namespace fake_host

// The server's own declarations are C for these two and C++ for THD::killed_errno().
extern "C" __attribute__((visibility("default"))) int thd_kill_level(const void * /*thd*/) {
  checks++;
  // A local's address would do but under ASan, which may keep locals on a heap-allocated stack.
  if (!on_own_stack(__builtin_frame_address(0))) checks_off_stack++;
  return level;
}

extern "C" __attribute__((visibility("default"))) void *_current_thd() { return &session; }

extern "C" __attribute__((visibility("default"))) unsigned long long thd_query_id(const void *thd) {
  return static_cast<const Session *>(thd)->query_id;
}

class THD {
 public:
  int killed_errno();
};
__attribute__((visibility("default"))) int THD::killed_errno() { return static_cast<int>(error_number.load()); }
