// Small helpers that several test and benchmark binaries share.
#ifndef TCL_UDF_TEST_SUPPORT_H
#define TCL_UDF_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace test_support {

// A field of /proc/PID/status in kB (VmRSS, VmSize, ...), or -1. PID "self" is this process.
inline long proc_status_kb(const std::string &pid, const std::string &field) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == field + ":") return status >> value, value;
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

// s as an SQL string literal.
inline std::string quoted(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A GoogleTest name for a case described in words.
inline std::string case_name(const char *what) {
  std::string name;
  for (const char *p = what; *p; p++) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// A listener whose queue is full: a connect to it stays pending.
struct FullListener {
  int listener = -1;
  int clients[2] = {-1, -1};
  int port = 0;
  FullListener() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(listener, 0) != 0) std::abort();
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    for (int &c : clients) {
      c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr *>(&address), length);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullListener() {
    for (int c : clients) close(c);
    close(listener);
  }
  FullListener(const FullListener &) = delete;
  FullListener &operator=(const FullListener &) = delete;
};

}  // namespace test_support

#endif
