#include "killable_waits.h"

#ifndef _WIN32

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "host.h"
#include "kill_check.h"

namespace killable_waits {
namespace {

// The statement (host::statement) that a wait of this thread last saw killed, and how many waits
// a kill has ended.
thread_local unsigned long long killed_statement = 0;
thread_local unsigned cuts = 0;

// Whether the calling thread's statement is killed, or was seen killed before. Counts a cut.
bool killed() {
  const unsigned long long statement = host::statement();
  if (statement == 0 || statement != killed_statement) {
    if (!kill_check::killed()) return false;
    killed_statement = statement;
  }
  cuts++;
  return true;
}

// Whether pid has ended (or is no child of ours), without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info = {};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

// An fd that becomes readable when pid ends (Linux 5.3 and later), or -1.
int pidfd_of(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Sleeps until pid may have ended, at most ms: on its pidfd where there is one.
void pause_for(int pidfd, int ms) {
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    poll(&p, 1, ms);
    return;
  }
  const struct timespec nap = {0, 1000000L * (ms < 5 ? ms : 5)};
  nanosleep(&nap, nullptr);
}

long now_ms() {
  struct timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool ready(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  for (int timeout = 0;; timeout = interval_ms) {
    const int n = poll(&p, 1, timeout);
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
    if (killed()) return false;
  }
}

bool ended(const pid_t *pids, int n) {
  for (int i = 0; i < n; i++) {
    if (has_ended(pids[i])) continue;
    const int pidfd = pidfd_of(pids[i]);
    bool cut = false;
    while (!has_ended(pids[i]) && !(cut = killed())) pause_for(pidfd, interval_ms);
    if (pidfd >= 0) close(pidfd);
    if (cut) return false;
  }
  return true;
}

unsigned cut_short() { return cuts; }

void stop(const pid_t *pids, int n) {
  bool running = false;
  for (int i = 0; i < n; i++)
    if (!has_ended(pids[i])) {
      kill(pids[i], SIGTERM);
      running = true;
    }
  const long deadline = now_ms() + grace_ms;
  while (running && now_ms() < deadline) {
    running = false;
    for (int i = 0; i < n && !running; i++) running = !has_ended(pids[i]);
    if (running) pause_for(-1, 5);
  }
  for (int i = 0; i < n; i++)
    if (!has_ended(pids[i])) kill(pids[i], SIGKILL);
}

}  // namespace killable_waits

#endif
