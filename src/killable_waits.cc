#include "killable_waits.h"

#include "kill_check.h"

namespace killable_waits {
namespace {

// How many waits of this thread a kill has ended.
thread_local unsigned cuts = 0;

}  // namespace

unsigned cut_short() { return cuts; }

}  // namespace killable_waits

#ifndef _WIN32

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace killable_waits {
namespace {

// Whether the calling thread's statement is killed, or was seen killed before. Counts a cut.
bool killed() {
  if (!kill_check::seen_killed() && !kill_check::killed()) return false;
  cuts++;
  return true;
}

// Whether pid has ended (or is no child of ours), without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info = {};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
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

int pidfd_of(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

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

namespace {

// Whether one of the n programs is still running.
bool any_running(const pid_t *pids, int n) {
  for (int i = 0; i < n; i++)
    if (!has_ended(pids[i])) return true;
  return false;
}

// Waits until none of the n programs runs, at most ms.
void wait_a_while(const pid_t *pids, int n, int ms) {
  const long deadline = now_ms() + ms;
  while (any_running(pids, n) && now_ms() < deadline) pause_for(-1, 5);
}

}  // namespace

void stop(const pid_t *pids, int n) {
  if (!any_running(pids, n)) return;
  for (int i = 0; i < n; i++)
    if (!has_ended(pids[i])) kill(pids[i], SIGTERM);
  wait_a_while(pids, n, grace_ms);
  if (!any_running(pids, n)) return;
  for (int i = 0; i < n; i++)
    if (!has_ended(pids[i])) kill(pids[i], SIGKILL);
  // So that Tcl, which does not wait for them then, finds them ended and reaps them.
  wait_a_while(pids, n, kill_ms);
}

namespace {

// waitid's P_PIDFD (Linux 5.4 and later), which glibc's headers do not name yet.
constexpr auto by_pidfd = static_cast<idtype_t>(3);

// Signals each of the n programs that has not ended, through its pidfd; returns whether any had not.
bool signal_running(const int *pidfds, int n, int signal) {
  bool running = false;
  for (int i = 0; i < n; i++) {
    struct pollfd p = {pidfds[i], POLLIN, 0};
    if (poll(&p, 1, 0) != 0) continue;
    running = true;
#ifdef SYS_pidfd_send_signal
    syscall(SYS_pidfd_send_signal, pidfds[i], signal, nullptr, 0);
#endif
  }
  return running;
}

// Waits until each of the n programs has ended, at most ms.
void wait_for_pidfds(const int *pidfds, int n, int ms) {
  const long deadline = now_ms() + ms;
  for (int i = 0; i < n; i++) {
    struct pollfd p = {pidfds[i], POLLIN, 0};
    for (long left = deadline - now_ms(); left > 0 && poll(&p, 1, static_cast<int>(left)) == 0;)
      left = deadline - now_ms();
  }
}

}  // namespace

void stop_and_reap(const int *pidfds, int n) {
  if (signal_running(pidfds, n, SIGTERM)) {
    wait_for_pidfds(pidfds, n, grace_ms);
    if (signal_running(pidfds, n, SIGKILL)) wait_for_pidfds(pidfds, n, kill_ms);
  }
  for (int i = 0; i < n; i++) {
    siginfo_t info = {};
    waitid(by_pidfd, static_cast<id_t>(pidfds[i]), &info, WEXITED | WNOHANG);
    close(pidfds[i]);
  }
}

}  // namespace killable_waits

#endif
