#include "killable_channels.h"

#ifdef _WIN32

namespace killable_channels {
void guard(Tcl_Interp * /*interp*/) {}
void close_abandoned() {}
Tcl_Interp *family_of(Tcl_Interp *interp) { return interp; }
void abandon(const Tcl_Interp * /*family*/) {}
}  // namespace killable_channels

#else

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <tclHooks.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "killable_waits.h"

namespace killable_channels {
namespace {

// The transform's state, one for each channel it sits on.
struct Guard {
  Tcl_Channel parent;  // the channel right below
  bool blocking;
  bool closing;            // Tcl_Close has begun (not an unstacking)
  bool kept;               // unstacked for a half-close, to be stacked again
  bool discarding;         // its output is dropped: see close_abandoned()
  std::vector<pid_t> pids;  // a pipeline's programs
  // For abandon(): the topmost interpreter of the one that made the channel, and the channel's
  // descriptors and its programs' pidfds, held only while they are surely the channel's own: from
  // when it has them for good (a socket once connected) until Tcl begins to close them.
  Tcl_Interp *family;
  std::vector<int> fds;
  std::vector<int> pidfds;
  bool connecting;  // a socket whose descriptors are taken once it has connected
};

// A list of the calling thread's, made with its first entry and freed with its last: a
// thread_local object would be destroyed at thread exit before the thread's last interpreters are
// deleted, closing their channels.
template <typename T>
void add_to(std::vector<T *> *&list, T *entry) {
  if (list == nullptr) list = new std::vector<T *>;
  list->push_back(entry);
}

template <typename T>
void remove_from(std::vector<T *> *&list, T *entry) {
  if (list == nullptr) return;
  const auto at = std::find(list->begin(), list->end(), entry);
  if (at != list->end()) list->erase(at);
  if (!list->empty()) return;
  delete list;
  list = nullptr;
}

// The calling thread's guards.
thread_local std::vector<Guard *> *guards = nullptr;

void forget_descriptors(Guard *g) {
  for (int pidfd : g->pidfds) close(pidfd);
  g->pidfds.clear();
  g->fds.clear();
  g->connecting = false;
}

// Takes into g a pidfd for each of the programs pids, which Tcl has not reaped yet.
void take_programs(Guard *g, const std::vector<pid_t> &pids) {
  for (pid_t pid : pids) {
    const int pidfd = killable_waits::pidfd_of(pid);
    if (pidfd >= 0) g->pidfds.push_back(pidfd);
  }
}

Guard *new_guard(Tcl_Interp *interp, std::vector<pid_t> pids) {
  auto *g = new Guard{nullptr, true, false, false, false, std::move(pids), family_of(interp), {}, {}, false};
  take_programs(g, g->pids);
  add_to(guards, g);
  return g;
}

void free_guard(Guard *g) {
  forget_descriptors(g);
  remove_from(guards, g);
  delete g;
}

// Tcl's `pid` command: the public way to a pipeline's process ids.
std::atomic<Tcl_ObjCmdProc *> pid_command{nullptr};

// Blocking writes of up to this much fit once poll has said POLLOUT, on a pipe and a socket alike.
constexpr int write_chunk = 4096;

// The channel driver's own close2Proc below, or null where it has none.
Tcl_DriverClose2Proc *close2_of(Tcl_Channel chan) {
  const Tcl_ChannelType *type = Tcl_GetChannelType(chan);
  return Tcl_ChannelCloseProc(type) == TCL_CLOSE2PROC ? Tcl_ChannelClose2Proc(type) : nullptr;
}

// The fd of chan's driver for direction, or -1 where there is none. A connecting socket's changes
// as it tries one address after another.
int fd_of(Tcl_Channel chan, int direction) {
  ClientData handle = nullptr;
  if (Tcl_GetChannelHandle(chan, direction, &handle) != TCL_OK) return -1;
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

// Whether chan's option `name` has the value "1".
bool option_is_set(Tcl_Channel chan, const char *name) {
  Tcl_DString value;
  Tcl_DStringInit(&value);
  const bool set = Tcl_GetChannelOption(nullptr, chan, name, &value) == TCL_OK &&
                   std::strcmp(Tcl_DStringValue(&value), "1") == 0;
  Tcl_DStringFree(&value);
  return set;
}

// Every descriptor of the TCP channel chan (a server socket has one for each address).
std::vector<int> socket_fds(Tcl_Channel chan) {
  std::vector<int> fds(static_cast<size_t>(std::max(TclSocketFds(chan, nullptr, 0), 0)));
  TclSocketFds(chan, fds.data(), static_cast<int>(fds.size()));
  return fds;
}

// Takes into g the descriptors of chan, the channel below it, where they stay chan's until its
// close: those of Tcl's own files, terminals and pipes, and a socket's once it has connected (a
// connecting one's change as it tries one address after another).
void take_descriptors(Guard *g, Tcl_Channel chan) {
  const char *type = Tcl_GetChannelType(chan)->typeName;
  g->connecting = false;
  if (std::strcmp(type, "tcp") == 0) {
    g->connecting = option_is_set(chan, "-connecting");
    if (!g->connecting) g->fds = socket_fds(chan);
    return;
  }
  if (std::strcmp(type, "file") != 0 && std::strcmp(type, "tty") != 0 && std::strcmp(type, "pipe") != 0) return;
  for (int direction : {TCL_READABLE, TCL_WRITABLE}) {
    const int fd = fd_of(chan, direction);
    if (fd >= 0 && std::find(g->fds.begin(), g->fds.end(), fd) == g->fds.end()) g->fds.push_back(fd);
  }
}

// Ends a pipeline's close, which Tcl would wait out in waitpid: closes the pipe into its
// programs (as Tcl's close does next, so that they see the end of their input), waits for them
// to end and leaves them to Tcl to reap. When the statement is killed first, stops them and has
// Tcl leave them (reaped at the statement's end, interp_guard.h) instead of waiting. Returns 0,
// or ECANCELED after a kill.
int finish_pipeline(Tcl_Channel pipe, const std::vector<pid_t> &pids, Tcl_Interp *interp) {
  ClientData data = Tcl_GetChannelInstanceData(pipe);
  Tcl_DriverClose2Proc *close2 = close2_of(pipe);
  if (close2 != nullptr) close2(data, interp, TCL_CLOSE_WRITE);
  const int n = static_cast<int>(pids.size());
  if (killable_waits::ended(pids.data(), n)) return 0;
  killable_waits::stop(pids.data(), n);
  // Tcl's own option: Tcl 8.6.16 looks at the channel's mode, not only the driver's.
  Tcl_SetChannelOption(nullptr, pipe, "-blocking", "0");
  return ECANCELED;
}

int close2_guard(ClientData data, Tcl_Interp *interp, int flags) {
  auto *g = static_cast<Guard *>(data);
  if (flags == TCL_CLOSE_READ) {
    // Tcl_Close's first step, which Tcl gives the top channel only: the driver below would
    // close its read side here (a pipeline's program blocked writing to us then ends).
    g->closing = true;
    forget_descriptors(g);
    Tcl_DriverClose2Proc *close2 = close2_of(g->parent);
    return close2 != nullptr ? close2(Tcl_GetChannelInstanceData(g->parent), interp, TCL_CLOSE_READ) : 0;
  }
  if (flags != 0) return EINVAL;  // Tcl half-closes no stack of channels
  if (!g->kept) forget_descriptors(g);
  int result = 0;
  if (g->closing && g->blocking && !g->pids.empty()) result = finish_pipeline(g->parent, g->pids, interp);
  if (!g->kept) free_guard(g);
  return result;
}

int input_guard(ClientData data, char *buffer, int size, int *error) {
  auto *g = static_cast<Guard *>(data);
  const int fd = g->blocking ? fd_of(g->parent, TCL_READABLE) : -1;
  if (fd >= 0 && !killable_waits::ready(fd, POLLIN)) {
    *error = ECANCELED;
    return -1;
  }
  const int n = Tcl_ReadRaw(g->parent, buffer, size);
  if (n < 0) *error = Tcl_GetErrno();
  if (n >= 0 && g->connecting) take_descriptors(g, g->parent);
  return n;
}

int output_guard(ClientData data, const char *buffer, int size, int *error) {
  auto *g = static_cast<Guard *>(data);
  if (g->discarding) {
    *error = EPIPE;
    return -1;
  }
  const int fd = g->blocking ? fd_of(g->parent, TCL_WRITABLE) : -1;
  if (fd >= 0) {
    if (!killable_waits::ready(fd, POLLOUT)) {
      *error = ECANCELED;
      return -1;
    }
    // Tcl writes the rest on its next call.
    if (size > write_chunk) size = write_chunk;
  }
  const int n = Tcl_WriteRaw(g->parent, buffer, size);
  if (n < 0) *error = Tcl_GetErrno();
  if (n >= 0 && g->connecting) take_descriptors(g, g->parent);
  return n;
}

// Tcl tells every channel in the stack itself.
int block_mode_guard(ClientData data, int mode) {
  static_cast<Guard *>(data)->blocking = mode == TCL_MODE_BLOCKING;
  return 0;
}

// The options are the driver's below, as for Tcl's own transforms.
int set_option_guard(ClientData data, Tcl_Interp *interp, const char *name, const char *value) {
  Tcl_Channel parent = static_cast<Guard *>(data)->parent;
  Tcl_DriverSetOptionProc *set = Tcl_ChannelSetOptionProc(Tcl_GetChannelType(parent));
  if (set == nullptr) return Tcl_BadChannelOption(interp, name, "");
  return set(Tcl_GetChannelInstanceData(parent), interp, name, value);
}

int get_option_guard(ClientData data, Tcl_Interp *interp, const char *name, Tcl_DString *out) {
  Tcl_Channel parent = static_cast<Guard *>(data)->parent;
  Tcl_DriverGetOptionProc *get = Tcl_ChannelGetOptionProc(Tcl_GetChannelType(parent));
  if (get != nullptr) return get(Tcl_GetChannelInstanceData(parent), interp, name, out);
  return name == nullptr ? TCL_OK : Tcl_BadChannelOption(interp, name, "");
}

void watch_guard(ClientData data, int mask) {
  Tcl_Channel parent = static_cast<Guard *>(data)->parent;
  Tcl_ChannelWatchProc(Tcl_GetChannelType(parent))(Tcl_GetChannelInstanceData(parent), mask);
}

int handle_guard(ClientData data, int direction, ClientData *handle) {
  return Tcl_GetChannelHandle(static_cast<Guard *>(data)->parent, direction, handle);
}

// A channel moved to another thread (the Thread package's transfer) goes to that thread's guards,
// and its descriptors are no longer vouched for.
void thread_action_guard(ClientData data, int action) {
  auto *g = static_cast<Guard *>(data);
  if (action == TCL_CHANNEL_THREAD_REMOVE) {
    forget_descriptors(g);
    remove_from(guards, g);
  } else {
    add_to(guards, g);
  }
}

const Tcl_ChannelType guard_type = {
    "killable",    TCL_CHANNEL_VERSION_5, TCL_CLOSE2PROC, input_guard,     output_guard,
    nullptr,       set_option_guard,      get_option_guard, watch_guard,   handle_guard,
    close2_guard,  block_mode_guard,      nullptr,        nullptr,         nullptr,
    thread_action_guard, nullptr};

// The process ids of the pipeline `chan`, which interp knows by its name; none for other channels.
// Leaves interp's result as it was.
std::vector<pid_t> pids_of(Tcl_Interp *interp, Tcl_Channel chan) {
  std::vector<pid_t> pids;
  Tcl_ObjCmdProc *pid = pid_command.load(std::memory_order_relaxed);
  if (pid == nullptr || std::strcmp(Tcl_GetChannelType(chan)->typeName, "pipe") != 0) return pids;
  Tcl_Obj *saved = Tcl_GetObjResult(interp);
  Tcl_IncrRefCount(saved);
  Tcl_Obj *words[2] = {Tcl_NewStringObj("pid", -1), Tcl_NewStringObj(Tcl_GetChannelName(chan), -1)};
  for (Tcl_Obj *w : words) Tcl_IncrRefCount(w);
  int count = 0;
  Tcl_Obj **ids = nullptr;
  if (pid(nullptr, interp, 2, words) == TCL_OK &&
      Tcl_ListObjGetElements(nullptr, Tcl_GetObjResult(interp), &count, &ids) == TCL_OK)
    for (int i = 0; i < count; i++) {
      int id = 0;
      if (Tcl_GetIntFromObj(nullptr, ids[i], &id) == TCL_OK) pids.push_back(static_cast<pid_t>(id));
    }
  for (Tcl_Obj *w : words) Tcl_DecrRefCount(w);
  Tcl_SetObjResult(interp, saved);
  Tcl_DecrRefCount(saved);
  return pids;
}

// Puts g on top of chan for the directions in mode; returns the new top channel.
Tcl_Channel stack_guard(Tcl_Interp *interp, Tcl_Channel chan, int mode, Guard *g) {
  Tcl_DString blocking;
  Tcl_DStringInit(&blocking);
  g->blocking = Tcl_GetChannelOption(nullptr, chan, "-blocking", &blocking) != TCL_OK ||
                std::strcmp(Tcl_DStringValue(&blocking), "0") != 0;
  Tcl_DStringFree(&blocking);
  Tcl_Channel top = Tcl_StackChannel(interp, &guard_type, g, mode, chan);
  if (top != nullptr) g->parent = Tcl_GetStackedChannel(top);
  return top;
}

// Guards chan, just made, where it can block: not on a regular file, a directory or a disk, which
// poll always finds ready. Returns the top channel, or null where it is left alone.
Tcl_Channel guard_channel(Tcl_Interp *interp, Tcl_Channel chan, int mode, std::vector<pid_t> pids) {
  mode &= TCL_READABLE | TCL_WRITABLE;
  const int fd = fd_of(chan, (mode & TCL_READABLE) != 0 ? TCL_READABLE : TCL_WRITABLE);
  struct stat st = {};
  if (mode == 0 || fd < 0 || fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
      S_ISBLK(st.st_mode))
    return nullptr;
  Guard *g = new_guard(interp, std::move(pids));
  Tcl_Channel top = stack_guard(interp, chan, mode, g);
  if (top == nullptr) {
    free_guard(g);
    Tcl_ResetResult(interp);
    return nullptr;
  }
  take_descriptors(g, chan);
  return top;
}

// The guard on top of chan's stack, or null.
Guard *guard_of(Tcl_Channel chan) {
  Tcl_Channel top = Tcl_GetTopChannel(chan);
  return Tcl_GetChannelType(top) == &guard_type ? static_cast<Guard *>(Tcl_GetChannelInstanceData(top)) : nullptr;
}

// The same for the channel interp knows as `name`; leaves interp's result as it was.
void guard_named(Tcl_Interp *interp, Tcl_Obj *name) {
  Tcl_IncrRefCount(name);
  int mode = 0;
  Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(name), &mode);
  if (chan != nullptr) guard_channel(interp, chan, mode, pids_of(interp, chan));
  Tcl_SetObjResult(interp, name);
  Tcl_DecrRefCount(name);
}

// A command replaced by one of ours keeps what it replaced here.
struct Real {
  Tcl_ObjCmdProc *proc;
  ClientData data;
};

int call_real(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *real = static_cast<const Real *>(data);
  return real->proc(real->data, interp, objc, objv);
}

bool is_word(Tcl_Obj *word, const char *text) { return std::strcmp(Tcl_GetString(word), text) == 0; }

int open_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const int code = call_real(data, interp, objc, objv);
  if (code == TCL_OK) guard_named(interp, Tcl_GetObjResult(interp));
  return code;
}

// Waits in killable waits until the client socket `name`, made with -async, has connected, as
// Tcl's blocking connect would wait in connect(); each look at -connecting lets Tcl go on (to the
// host's next address after a failed one). Returns TCL_OK with name as interp's result; else closes
// the socket and reports the failure as Tcl's blocking socket does, "operation canceled" after a kill.
int finish_connect(Tcl_Interp *interp, Tcl_Obj *name) {
  Tcl_IncrRefCount(name);
  Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(name), nullptr);
  std::string failure;
  while (chan != nullptr && option_is_set(chan, "-connecting")) {
    const int fd = fd_of(chan, TCL_WRITABLE);
    if (fd >= 0 && !killable_waits::ready(fd, POLLOUT)) {
      failure = Tcl_ErrnoMsg(ECANCELED);
      break;
    }
  }
  if (chan != nullptr && failure.empty()) {
    Tcl_DString error;
    Tcl_DStringInit(&error);
    if (Tcl_GetChannelOption(nullptr, chan, "-error", &error) == TCL_OK) failure = Tcl_DStringValue(&error);
    Tcl_DStringFree(&error);
  }
  int code = TCL_OK;
  if (chan == nullptr || failure.empty()) {
    Guard *g = chan != nullptr ? guard_of(chan) : nullptr;
    if (g != nullptr) take_descriptors(g, g->parent);
    Tcl_SetObjResult(interp, name);
  } else {
    Tcl_UnregisterChannel(interp, chan);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open socket: %s", failure.c_str()));
    code = TCL_ERROR;
  }
  Tcl_DecrRefCount(name);
  return code;
}

// A server socket, which does no I/O and so has no guard, is recorded for abandon() on its own,
// from its creation (when it has all its descriptors) until its close begins (a close handler).
struct Listener {
  Tcl_Interp *family;
  std::vector<int> fds;
  const void *list;  // the `listeners` of the thread that made it
  bool closed;       // Tcl closes it on another thread (the Thread package's transfer)
};

thread_local std::vector<Listener *> *listeners = nullptr;
// Held while a listener's close begins and while abandon() closes its descriptors.
std::mutex listeners_lock;

void listener_closing(ClientData data) {
  auto *l = static_cast<Listener *>(data);
  const std::lock_guard<std::mutex> hold(listeners_lock);
  if (l->list != listeners) {
    l->closed = true;  // kept, in the other thread's list
    return;
  }
  remove_from(listeners, l);
  delete l;
}

// Records the server socket interp knows as `name`.
void note_listener(Tcl_Interp *interp, Tcl_Obj *name) {
  Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(name), nullptr);
  if (chan == nullptr) return;
  auto *l = new Listener{family_of(interp), socket_fds(chan), nullptr, false};
  add_to(listeners, l);
  l->list = listeners;
  Tcl_CreateCloseHandler(chan, listener_closing, l);
}

// A server socket's callback goes through ::tcl::udf::accepted, which guards each channel accepted.
// A client socket connects with -async and finish_connect() waits for it.
int socket_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  std::vector<Tcl_Obj *> words(objv, objv + objc);
  bool server = false;
  bool async = false;
  // Options come first; all but -async take a value.
  for (int i = 1; i + 1 < objc && Tcl_GetString(objv[i])[0] == '-'; i += is_word(objv[i], "-async") ? 1 : 2) {
    async = async || is_word(objv[i], "-async");
    if (!is_word(objv[i], "-server")) continue;
    Tcl_Obj *prefix[2] = {Tcl_NewStringObj("::tcl::udf::accepted", -1), objv[i + 1]};
    words[i + 1] = Tcl_NewListObj(2, prefix);
    server = true;
    break;
  }
  const bool waits = !server && !async && objc >= 3;
  if (waits) words.insert(words.begin() + 1, Tcl_NewStringObj("-async", -1));
  for (Tcl_Obj *w : words) Tcl_IncrRefCount(w);
  int code = call_real(data, interp, static_cast<int>(words.size()), words.data());
  for (Tcl_Obj *w : words) Tcl_DecrRefCount(w);
  if (code == TCL_OK && server) note_listener(interp, Tcl_GetObjResult(interp));
  if (code == TCL_OK && !server) {
    guard_named(interp, Tcl_GetObjResult(interp));
    if (waits) code = finish_connect(interp, Tcl_GetObjResult(interp));
  }
  return code;
}

// ::tcl::udf::accepted callback channel address port: guards the channel, then evaluates the
// script's callback with the three words appended, as Tcl's own accept would.
int accepted_command(ClientData /*data*/, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 5) {
    Tcl_WrongNumArgs(interp, 1, objv, "callback channel address port");
    return TCL_ERROR;
  }
  guard_named(interp, objv[2]);
  Tcl_ResetResult(interp);
  std::string script = Tcl_GetString(objv[1]);
  for (int i = 2; i < 5; i++) (script += ' ') += Tcl_GetString(objv[i]);
  return Tcl_EvalEx(interp, script.c_str(), static_cast<int>(script.size()), 0);
}

int pipe_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const int code = call_real(data, interp, objc, objv);
  if (code != TCL_OK) return code;
  Tcl_Obj *pair = Tcl_GetObjResult(interp);
  Tcl_IncrRefCount(pair);
  int count = 0;
  Tcl_Obj **names = nullptr;
  if (Tcl_ListObjGetElements(nullptr, pair, &count, &names) == TCL_OK)
    for (int i = 0; i < count; i++) guard_named(interp, names[i]);
  Tcl_SetObjResult(interp, pair);
  Tcl_DecrRefCount(pair);
  return code;
}

// close channel read|write: Tcl half-closes no stack of channels, so the transform steps aside
// for it (unless input is buffered, which unstacking would drop: then Tcl's refusal stands).
// A close that a kill cut short fails, though Tcl drops the error of a transform's close.
int close_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  Tcl_Channel chan = objc == 3 ? Tcl_GetChannel(interp, Tcl_GetString(objv[1]), nullptr) : nullptr;
  Tcl_Channel top = chan != nullptr ? Tcl_GetTopChannel(chan) : nullptr;
  if (top == nullptr || Tcl_GetChannelType(top) != &guard_type || Tcl_InputBuffered(top) != 0) {
    const unsigned cuts = killable_waits::cut_short();
    const int code = call_real(data, interp, objc, objv);
    if (code != TCL_OK || killable_waits::cut_short() == cuts) return code;
    Tcl_SetErrno(ECANCELED);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_PosixError(interp), -1));
    return TCL_ERROR;
  }
  auto *g = static_cast<Guard *>(Tcl_GetChannelInstanceData(top));
  g->kept = true;
  if (Tcl_UnstackChannel(interp, top) != TCL_OK) {
    g->kept = false;
    return TCL_ERROR;
  }
  g->kept = false;
  // A pipe's half-close closes that side's descriptor (a socket's shuts it down).
  const int direction = Tcl_GetString(objv[2])[0] == 'r' ? TCL_READABLE : TCL_WRITABLE;
  if (std::strcmp(Tcl_GetChannelType(chan)->typeName, "tcp") != 0) {
    const int fd = fd_of(chan, direction);
    g->fds.erase(std::remove(g->fds.begin(), g->fds.end(), fd), g->fds.end());
  }
  const int code = call_real(data, interp, objc, objv);
  int mode = 0;
  chan = Tcl_GetChannel(interp, Tcl_GetString(objv[1]), &mode);
  Tcl_Obj *result = Tcl_GetObjResult(interp);
  Tcl_IncrRefCount(result);
  if (chan == nullptr || stack_guard(interp, chan, mode & (TCL_READABLE | TCL_WRITABLE), g) == nullptr) free_guard(g);
  Tcl_SetObjResult(interp, result);
  Tcl_DecrRefCount(result);
  return code;
}

// exec's words before the program's: its options.
struct ExecOptions {
  bool keep_newline = false;
  bool ignore_stderr = false;
  int skip = 1;  // the words up to the first of the programs'
};

// Reads exec's options into o as Tcl's exec does. Returns false where ours leaves the command to
// Tcl's: an unknown option (Tcl reports it), no program, and `exec ... &`.
bool read_exec_options(int objc, Tcl_Obj *const objv[], ExecOptions *o) {
  for (; o->skip < objc && Tcl_GetString(objv[o->skip])[0] == '-'; o->skip++) {
    if (is_word(objv[o->skip], "-keepnewline")) {
      o->keep_newline = true;
    } else if (is_word(objv[o->skip], "-ignorestderr")) {
      o->ignore_stderr = true;
    } else if (is_word(objv[o->skip], "--")) {
      o->skip++;
      break;
    } else {
      return false;
    }
  }
  return o->skip < objc && !is_word(objv[objc - 1], "&");
}

// Appends what the pipeline chan's programs write to output and waits for them to end. Returns 0,
// or the errno that ended the reading, ECANCELED after a kill (the programs were stopped then).
int drain(Tcl_Interp *interp, Tcl_Channel chan, const std::vector<pid_t> &pids, Tcl_Obj *output) {
  int failed = 0;
  if (Tcl_GetChannelHandle(chan, TCL_READABLE, nullptr) == TCL_OK) {
    Tcl_Channel top = guard_channel(interp, chan, TCL_READABLE, {});
    if (top != nullptr) take_programs(guard_of(top), pids);
    if (Tcl_ReadChars(top != nullptr ? top : chan, output, -1, 0) < 0) failed = Tcl_GetErrno();
  }
  const int n = static_cast<int>(pids.size());
  if (failed == 0 && !killable_waits::ended(pids.data(), n)) failed = ECANCELED;
  if (failed == ECANCELED) killable_waits::stop(pids.data(), n);
  return failed;
}

// exec as Tcl's own (tclIOCmd.c), but for reading the programs' output and waiting for them in
// killable waits; `exec ... &` is Tcl's.
int exec_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  ExecOptions o;
  if (!read_exec_options(objc, objv, &o)) return call_real(data, interp, objc, objv);
  std::vector<const char *> argv;
  for (int i = o.skip; i < objc; i++) argv.push_back(Tcl_GetString(objv[i]));
  argv.push_back(nullptr);
  Tcl_Channel chan = Tcl_OpenCommandChannel(interp, objc - o.skip, argv.data(),
                                            o.ignore_stderr ? TCL_STDOUT : TCL_STDOUT | TCL_STDERR);
  if (chan == nullptr) return TCL_ERROR;
  // Tcl fills an emptied standard channel with the next channel made: then it cannot be lent.
  std::vector<pid_t> pids;
  if (Tcl_IsStandardChannel(chan) == 0) {
    Tcl_RegisterChannel(interp, chan);
    pids = pids_of(interp, chan);
    Tcl_DetachChannel(interp, chan);
  }
  Tcl_Obj *output = Tcl_NewObj();
  Tcl_IncrRefCount(output);
  const int failed = drain(interp, chan, pids, output);
  if (failed != 0) {
    // Tcl then leaves the programs (reaped at the statement's end) instead of waiting for them.
    Tcl_SetChannelOption(nullptr, chan, "-blocking", "0");
    Tcl_Close(nullptr, chan);
    Tcl_DecrRefCount(output);
    Tcl_SetErrno(failed);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("error reading output from command: %s", Tcl_PosixError(interp)));
    return TCL_ERROR;
  }
  const int code = Tcl_Close(interp, chan);
  Tcl_AppendObjToObj(output, Tcl_GetObjResult(interp));
  int length = 0;
  const char *text = Tcl_GetStringFromObj(output, &length);
  if (!o.keep_newline && length > 0 && text[length - 1] == '\n') Tcl_SetObjLength(output, length - 1);
  Tcl_SetObjResult(interp, output);
  Tcl_DecrRefCount(output);
  return code;
}

struct Replacement {
  const char *command;
  const char *hidden;  // where a safe interpreter hides it, or null
  Tcl_ObjCmdProc *proc;
};

const Replacement replacements[] = {
    {"::open", "open", open_command},          {"::socket", "socket", socket_command},
    {"::tcl::chan::pipe", nullptr, pipe_command}, {"::exec", "exec", exec_command},
    {"::close", nullptr, close_command},       {"::tcl::chan::close", nullptr, close_command},
};
constexpr int replaced = sizeof replacements / sizeof replacements[0];

// What the replacements replace: Tcl's own commands, the same in every interpreter. Ours delete
// nothing when they go, since interp_guard wraps them in turn.
Real reals[replaced];
std::once_flag reals_found;

void find_reals(Tcl_Interp *interp) {
  for (int i = 0; i < replaced; i++) {
    Tcl_CmdInfo info;
    if (Tcl_GetCommandInfo(interp, replacements[i].command, &info) != 0) reals[i] = {info.objProc, info.objClientData};
  }
  Tcl_CmdInfo pid;
  if (Tcl_GetCommandInfo(interp, "::pid", &pid) != 0) pid_command = pid.objProc;
}

// Replaces command `name` in interp by replacement i; does nothing where there is none.
void replace(Tcl_Interp *interp, const char *name, int i) {
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp, name, &info) == 0 || info.objProc != reals[i].proc) return;
  Tcl_CreateObjCommand(interp, name, replacements[i].proc, &reals[i], nullptr);
}

// The same for the command a safe interpreter hides as `hidden`.
void replace_hidden(Tcl_Interp *interp, const char *hidden, int i) {
  if (Tcl_ExposeCommand(interp, hidden, hidden) != TCL_OK) {
    Tcl_ResetResult(interp);
    return;
  }
  replace(interp, hidden, i);
  Tcl_HideCommand(interp, hidden, hidden);
}

}  // namespace

void guard(Tcl_Interp *interp) {
  // The call site's interpreter comes first, a full one with every command Tcl's own.
  std::call_once(reals_found, find_reals, interp);
  for (int i = 0; i < replaced; i++) {
    replace(interp, replacements[i].command, i);
    if (replacements[i].hidden != nullptr) replace_hidden(interp, replacements[i].hidden, i);
  }
  Tcl_CreateObjCommand(interp, "::tcl::udf::accepted", accepted_command, nullptr, nullptr);
}

void close_abandoned() {
  for (;;) {
    // A channel's end may end others (an fcopy's): look again each time.
    if (guards == nullptr) return;
    auto left = std::find_if(guards->begin(), guards->end(), [](const Guard *g) { return !g->discarding; });
    if (left == guards->end()) return;
    Guard *g = *left;
    g->discarding = true;
    // A background flush then fails, drops the output and ends its close (freeing g).
    Tcl_NotifyChannel(g->parent, TCL_WRITABLE);
  }
}

Tcl_Interp *family_of(Tcl_Interp *interp) {
  for (Tcl_Interp *parent = interp; parent != nullptr; parent = Tcl_GetMaster(parent)) interp = parent;
  return interp;
}

void abandon(const Tcl_Interp *family) {
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // The abandoned channel still names each number, which so stays taken.
  const auto close_all = [null_fd](std::vector<int> *fds) {
    if (null_fd >= 0)
      for (int fd : *fds) dup3(null_fd, fd, O_CLOEXEC);
    fds->clear();
  };
  std::vector<int> pidfds;
  if (guards != nullptr)
    for (Guard *g : *guards) {
      if (g->family != family) continue;
      close_all(&g->fds);
      pidfds.insert(pidfds.end(), g->pidfds.begin(), g->pidfds.end());
      g->pidfds.clear();
    }
  {
    const std::lock_guard<std::mutex> hold(listeners_lock);
    if (listeners != nullptr)
      for (Listener *l : *listeners)
        if (l->family == family && !l->closed) close_all(&l->fds);
  }
  if (null_fd >= 0) close(null_fd);
  killable_waits::stop_and_reap(pidfds.data(), static_cast<int>(pidfds.size()));
}

}  // namespace killable_channels

#endif
