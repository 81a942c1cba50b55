#include "std_channels.h"

#ifdef _WIN32

// Windows' standard handles are left to Tcl.
namespace std_channels {
void renew() {}
void release() {}
}  // namespace std_channels

#else

#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace std_channels {
namespace {

int fd_of(ClientData data) { return static_cast<int>(reinterpret_cast<std::intptr_t>(data)); }

// The fd stays open: it is the server's.
int close_channel(ClientData /*data*/, Tcl_Interp * /*interp*/) { return 0; }

int read_fd(ClientData data, char *buffer, int size, int *error) {
  const ssize_t n = read(fd_of(data), buffer, static_cast<size_t>(size));
  if (n < 0) *error = errno;
  return static_cast<int>(n);
}

int write_fd(ClientData data, const char *buffer, int size, int *error) {
  const ssize_t n = write(fd_of(data), buffer, static_cast<size_t>(size));
  if (n < 0) *error = errno;
  return static_cast<int>(n);
}

// `-blocking` changes only Tcl's handling: the fd's own mode belongs to the whole server.
int keep_mode(ClientData /*data*/, int /*mode*/) { return 0; }

// fileevent never fires on these: a script has no business waiting on the server's fds.
void no_watch(ClientData /*data*/, int /*mask*/) {}

// exec hands the fd itself to programs that inherit the standard channels.
int fd_handle(ClientData data, int /*direction*/, ClientData *handle) {
  *handle = data;
  return TCL_OK;
}

const Tcl_ChannelType server_fd = {
    "server", TCL_CHANNEL_VERSION_5, close_channel, read_fd, write_fd, nullptr, nullptr, nullptr, no_watch,
    fd_handle, nullptr, keep_mode, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr int types[] = {TCL_STDIN, TCL_STDOUT, TCL_STDERR};
constexpr const char *names[] = {"stdin", "stdout", "stderr"};
// Tcl's own for its standard channels: stderr unbuffered, the others by line.
constexpr const char *buffering[] = {"line", "line", "none"};

// Whether this thread's slots hold what renew() put there (until then Tcl would make its own).
thread_local bool renewed = false;

void set_defaults(Tcl_Channel channel, int fd) {
  Tcl_SetChannelOption(nullptr, channel, "-blocking", "1");
  Tcl_SetChannelOption(nullptr, channel, "-buffering", buffering[fd]);
  Tcl_SetChannelOption(nullptr, channel, "-buffersize", "4096");
  Tcl_SetChannelOption(nullptr, channel, "-encoding", Tcl_GetEncodingName(nullptr));
  Tcl_SetChannelOption(nullptr, channel, "-eofchar", "");
  Tcl_SetChannelOption(nullptr, channel, "-translation", "auto");
}

}  // namespace

void renew() {
  Tcl_Channel dropped[3] = {};
  bool keep[3] = {};
  for (int fd = 0; fd < 3; fd++) {
    // Asking Tcl for a slot never filled would make Tcl's own channel on the fd.
    Tcl_Channel current = renewed ? Tcl_GetStdChannel(types[fd]) : nullptr;
    keep[fd] = current != nullptr && Tcl_GetChannelType(current) == &server_fd;
    if (keep[fd]) {
      set_defaults(current, fd);
      continue;
    }
    dropped[fd] = current;
    // An empty slot would take the next channel anyone makes, under the slot's name.
    Tcl_SetStdChannel(nullptr, types[fd]);
  }
  for (int fd = 0; fd < 3; fd++) {
    if (keep[fd]) continue;
    // The fd itself is the channel's data, as Tcl's own file channels hand it to exec.
    auto *data = reinterpret_cast<ClientData>(std::intptr_t{fd});  // NOLINT(performance-no-int-to-ptr)
    Tcl_Channel channel = Tcl_CreateChannel(&server_fd, names[fd], data, fd == 0 ? TCL_READABLE : TCL_WRITABLE);
    set_defaults(channel, fd);
    Tcl_SetStdChannel(channel, types[fd]);
    // The thread's own hold, as Tcl keeps one on its standard channels until the thread ends.
    Tcl_RegisterChannel(nullptr, channel);
  }
  // Tcl closes these once no interpreter holds them either.
  for (Tcl_Channel channel : dropped)
    if (channel != nullptr) Tcl_UnregisterChannel(nullptr, channel);
  renewed = true;
}

void release() {
  if (!renewed) return;
  for (int type : types) {
    Tcl_Channel current = Tcl_GetStdChannel(type);
    if (current == nullptr || Tcl_GetChannelType(current) == &server_fd) continue;
    Tcl_SetStdChannel(nullptr, type);
    Tcl_UnregisterChannel(nullptr, current);
  }
}

}  // namespace std_channels

#endif
