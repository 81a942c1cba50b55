#include "notifier.h"

#ifndef _WIN32

#include <poll.h>
#include <sys/socket.h>
#include <tcl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kill_check.h"
#include "killable_waits.h"

namespace notifier {
namespace {

using std::chrono::steady_clock;

// The longest a wait goes without looking at the statement's kill state.
constexpr std::chrono::milliseconds slice(10);

struct Handler {
  int fd;
  int mask;   // what Tcl wants to hear of: TCL_READABLE, TCL_WRITABLE, TCL_EXCEPTION
  int ready;  // what poll found and no event has delivered yet
  Tcl_FileProc *proc;
  ClientData data;
};

// A thread's notifier. Only its thread uses the handlers; other threads only alert it.
struct Thread {
  std::vector<Handler> handlers;
  std::vector<pollfd> polled;  // reused between waits
  std::mutex lock;             // guards alerted
  std::condition_variable woken;
  bool alerted = false;
};

thread_local Thread *current = nullptr;

// The calling thread's notifier, made on first use (Tcl initialises it for each thread first).
Thread *me() {
  if (current == nullptr) current = new Thread;
  return current;
}

std::vector<Handler>::iterator find(Thread *t, int fd) {
  return std::find_if(t->handlers.begin(), t->handlers.end(), [fd](const Handler &h) { return h.fd == fd; });
}

// What poll should watch for Tcl's mask, and what select would have reported for poll's answer.
short poll_events(int mask) {
  short events = 0;
  if ((mask & TCL_READABLE) != 0) events |= POLLIN;
  if ((mask & TCL_WRITABLE) != 0) events |= POLLOUT;
  if ((mask & TCL_EXCEPTION) != 0) events |= POLLPRI;
  return events;
}

// A descriptor closed behind Tcl's back (POLLNVAL) counts as ready, so that its handler finds out
// rather than the wait spinning on it.
int tcl_mask(short revents) {
  int mask = 0;
  if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) mask |= TCL_READABLE;
  if ((revents & (POLLOUT | POLLERR | POLLNVAL)) != 0) mask |= TCL_WRITABLE;
  if ((revents & POLLPRI) != 0) mask |= TCL_EXCEPTION;
  return mask;
}

struct FileEvent {
  Tcl_Event header;
  int fd;
};

// Delivers what poll found on the event's descriptor, if its handler is still there and wants it.
int deliver(Tcl_Event *event, int flags) {
  if ((flags & TCL_FILE_EVENTS) == 0) return 0;
  Thread *t = me();
  const auto h = find(t, reinterpret_cast<FileEvent *>(event)->fd);
  if (h == t->handlers.end()) return 1;
  const int mask = h->ready & h->mask;
  h->ready = 0;
  // The handler may create or delete handlers, moving this one.
  if (mask != 0) h->proc(h->data, mask);
  return 1;
}

void set_timer(const Tcl_Time * /*unused*/) {}  // every wait is given its time

void create_file_handler(int fd, int mask, Tcl_FileProc *proc, ClientData data) {
  Thread *t = me();
  const auto h = find(t, fd);
  if (h == t->handlers.end()) {
    t->handlers.push_back(Handler{fd, mask, 0, proc, data});
    return;
  }
  h->mask = mask;
  h->proc = proc;
  h->data = data;
}

void delete_file_handler(int fd) {
  Thread *t = me();
  const auto h = find(t, fd);
  if (h != t->handlers.end()) t->handlers.erase(h);
}

// Whether another thread alerted this one; clears the alert.
bool take_alert(Thread *t) {
  const std::lock_guard<std::mutex> hold(t->lock);
  const bool was = t->alerted;
  t->alerted = false;
  return was;
}

// One poll of the handlers' descriptors for up to `ms`. Queues an event for each that is ready;
// returns whether any was.
bool poll_handlers(Thread *t, int ms) {
  t->polled.clear();
  for (const Handler &h : t->handlers) t->polled.push_back(pollfd{h.fd, poll_events(h.mask), 0});
  const int found = poll(t->polled.data(), t->polled.size(), ms);
  if (found <= 0) return false;
  bool any = false;
  for (size_t i = 0; i < t->polled.size(); i++) {
    const int mask = tcl_mask(t->polled[i].revents) & t->handlers[i].mask;
    if (mask == 0) continue;
    any = true;
    if (t->handlers[i].ready == 0) {
      auto *event = reinterpret_cast<FileEvent *>(Tcl_Alloc(sizeof(FileEvent)));
      event->header.proc = deliver;
      event->fd = t->handlers[i].fd;
      Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
    }
    t->handlers[i].ready = mask;
  }
  return any;
}

// Waits up to *time (forever if null) for a handler's descriptor, an alert from another thread, or
// the end of the time; queues the descriptors' events. Looks at the kill state every slice of the
// wait (on the thread's own stack): returns -1 once the statement is killed, so that the event
// loop gives up and Tcl's next look at its time limit stops the script. Returns 0 otherwise.
int wait_for_event(const Tcl_Time *time) {
  Thread *t = me();
  const bool forever = time == nullptr;
  const auto end = steady_clock::now() + (forever ? steady_clock::duration::zero()
                                                  : std::chrono::seconds(time->sec) +
                                                        std::chrono::microseconds(time->usec));
  for (;;) {
    auto left = forever ? slice : std::chrono::ceil<std::chrono::milliseconds>(end - steady_clock::now());
    if (left < std::chrono::milliseconds::zero()) left = std::chrono::milliseconds::zero();
    if (left > slice) left = slice;
    if (t->handlers.empty()) {
      std::unique_lock<std::mutex> hold(t->lock);
      if (left.count() > 0) t->woken.wait_for(hold, left, [t] { return t->alerted; });
    } else if (poll_handlers(t, static_cast<int>(left.count()))) {
      return 0;
    }
    if (take_alert(t)) return 0;
    if (!forever && steady_clock::now() >= end) return 0;
    if (kill_check::killed()) return -1;
  }
}

ClientData init_notifier() { return me(); }

void finalize_notifier(ClientData data) {
  auto *t = static_cast<Thread *>(data);
  if (t == current) current = nullptr;
  delete t;
}

// From any thread; Tcl holds its lock on the list of notifiers, so t is not finalised meanwhile.
void alert_notifier(ClientData data) {
  auto *t = static_cast<Thread *>(data);
  const std::lock_guard<std::mutex> hold(t->lock);
  t->alerted = true;
  t->woken.notify_one();
}

void service_mode_hook(int /*mode*/) {}

}  // namespace

void install() {
  Tcl_NotifierProcs procs = {set_timer,     wait_for_event,    create_file_handler, delete_file_handler,
                             init_notifier, finalize_notifier, alert_notifier,      service_mode_hook};
  Tcl_SetNotifier(&procs);
}

int wait_for_file(int fd, int mask, int timeout) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
  pollfd polled{fd, poll_events(mask), 0};
  if (timeout < 0 && !killable_waits::ready(fd, polled.events)) {
    sockaddr none = {};
    none.sa_family = AF_UNSPEC;
    (void)connect(fd, &none, sizeof none);  // where it fails, the connect ends as it would have
    return mask;
  }
  for (;;) {
    int ms = -1;
    if (timeout >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    if (poll(&polled, 1, ms) == 1) {
      const int ready = tcl_mask(polled.revents) & mask;
      if (ready != 0) return ready;
    }
    if (ms == 0) return 0;
  }
}

void drop_handlers() { me()->handlers.clear(); }

}  // namespace notifier

#else

namespace notifier {
void install() {}
}  // namespace notifier

#endif
