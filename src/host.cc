#include "host.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <atomic>
#include <initializer_list>

namespace host {
namespace {

// MariaDB's are C functions with unsigned flags; MySQL's (8.0 and later) are C++ functions with int
// flags. Both are looked up; at most one family is found.
using MariadbError = void(unsigned, unsigned long, ...);
using MariadbPrintfError = void(unsigned, const char *, unsigned long, ...);
using MysqlError = void(int, int, ...);
using MysqlPrintfError = void(unsigned, const char *, int, ...);

// Written once by resolve(), before any thread reads them.
MariadbError *mariadb_my_error = nullptr;
MariadbPrintfError *mariadb_my_printf_error = nullptr;
MysqlError *mysql_my_error = nullptr;
MysqlPrintfError *mysql_my_printf_error = nullptr;

// MariaDB: the session of the calling thread, its kill level, THD::killed_errno() (called with the
// THD as its `this`) and its statement's query id.
void *(*mariadb_current_thd)() = nullptr;
int (*thd_kill_level)(const void *thd) = nullptr;
int (*killed_errno)(void *thd) = nullptr;
unsigned long long (*thd_query_id)(const void *thd) = nullptr;

// MySQL: thd_killed(nullptr) is the calling thread's THD::killed, whose values are the error
// numbers for why (ER_QUERY_INTERRUPTED, ER_QUERY_TIMEOUT, and ER_SERVER_SHUTDOWN for a killed
// connection, a shutdown and the connection memory limit alike). Like THD::send_kill_message,
// the flag that a shutdown sets tells them apart.
int (*thd_killed)(const void *thd) = nullptr;
const std::atomic<bool> *connection_events_loop_aborted_flag = nullptr;

// A function the running process exports: on Windows from the server's executable or from the
// server.dll that current MariaDB builds put everything into; elsewhere from any loaded object.
template <typename F>
F *find(const char *name) {
#ifdef _WIN32
  for (const char *module : {static_cast<const char *>(nullptr), "server.dll"}) {
    HMODULE handle = GetModuleHandleA(module);
    if (handle == nullptr) continue;
    if (FARPROC f = GetProcAddress(handle, name)) return reinterpret_cast<F *>(reinterpret_cast<void *>(f));
  }
  return nullptr;
#else
  return reinterpret_cast<F *>(dlsym(RTLD_DEFAULT, name));
#endif
}

// The first of several spellings that the process exports: C names, then the C++ names that
// g++ (Itanium ABI) and MSVC give.
template <typename F>
F *find_any(std::initializer_list<const char *> names) {
  for (const char *name : names)
    if (F *f = find<F>(name)) return f;
  return nullptr;
}

// Whether MySQL's kill state `number` is its shutdown's. Where the flag is not exported, every
// ER_SERVER_SHUTDOWN is taken for one.
bool shutting_down(unsigned number) {
  if (number != ER_SERVER_SHUTDOWN) return false;
  return connection_events_loop_aborted_flag == nullptr || connection_events_loop_aborted_flag->load();
}

}  // namespace

void resolve() {
  mariadb_my_error = find<MariadbError>("my_error");
  mariadb_my_printf_error = find<MariadbPrintfError>("my_printf_error");
  if (mariadb_my_error == nullptr)
    mysql_my_error = find_any<MysqlError>({"_Z8my_erroriiz", "?my_error@@YAXHHZZ"});
  if (mariadb_my_printf_error == nullptr)
    mysql_my_printf_error = find_any<MysqlPrintfError>({"_Z15my_printf_errorjPKciz", "?my_printf_error@@YAXIPEBDHZZ"});

  mariadb_current_thd = find<void *()>("_current_thd");
  thd_kill_level = find<int(const void *)>("thd_kill_level");
  killed_errno = find_any<int(void *)>({"_ZN3THD12killed_errnoEv", "?killed_errno@THD@@QEAAHXZ"});
  thd_query_id = find<unsigned long long(const void *)>("thd_query_id");
  if (mariadb_current_thd == nullptr) {
    thd_kill_level = nullptr;
    killed_errno = nullptr;
    thd_query_id = nullptr;
  }
  if (thd_kill_level == nullptr) {
    thd_killed = find<int(const void *)>("thd_killed");
    connection_events_loop_aborted_flag = find<const std::atomic<bool>>("connection_events_loop_aborted_flag");
  }
}

bool my_error(unsigned number, const char *a, const char *b, unsigned c, unsigned d) {
  if (mariadb_my_error != nullptr) {
    mariadb_my_error(number, 0, a, b, c, d);
    return true;
  }
  if (mysql_my_error != nullptr) {
    mysql_my_error(static_cast<int>(number), 0, a, b, c, d);
    return true;
  }
  return false;
}

bool my_error(unsigned number) {
  if (mariadb_my_error != nullptr) {
    mariadb_my_error(number, 0);
    return true;
  }
  if (mysql_my_error != nullptr) {
    mysql_my_error(static_cast<int>(number), 0);
    return true;
  }
  return false;
}

bool my_printf_error(unsigned number, const char *text) {
  if (mariadb_my_printf_error != nullptr) {
    mariadb_my_printf_error(number, "%s", 0, text);
    return true;
  }
  if (mysql_my_printf_error != nullptr) {
    mysql_my_printf_error(number, "%s", 0, text);
    return true;
  }
  return false;
}

bool tells_kills() { return thd_kill_level != nullptr || thd_killed != nullptr; }

bool killed(unsigned *reason) {
  if (thd_kill_level != nullptr) {
    void *thd = mariadb_current_thd();
    if (thd == nullptr || thd_kill_level(thd) == 0) return false;
    if (reason != nullptr)
      *reason = killed_errno != nullptr ? static_cast<unsigned>(killed_errno(thd)) : ER_QUERY_INTERRUPTED;
    return true;
  }
  if (thd_killed != nullptr) {
    const int state = thd_killed(nullptr);
    if (state == 0) return false;
    const auto number = static_cast<unsigned>(state);
    if (reason != nullptr) *reason = number == ER_QUERY_TIMEOUT || shutting_down(number) ? number : ER_QUERY_INTERRUPTED;
    return true;
  }
  return false;
}

unsigned long long statement() {
  if (thd_query_id == nullptr) return 0;
  const void *thd = mariadb_current_thd();
  return thd != nullptr ? thd_query_id(thd) : 0;
}

}  // namespace host
