#include "host.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <string>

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

// MariaDB: find_sys_var(thd, name, length, dont_report), in 11 with one more flag (the caller holds
// the variables' lock already), and sys_var::val_int(is_null, thd, OPT_SESSION, base).
struct LexString {
  const char *str;  // cppcheck-suppress unusedStructMember ; read by the server
  size_t length;    // cppcheck-suppress unusedStructMember ; read by the server
};
using FindSysVar10 = void *(void *thd, const char *name, size_t length, bool dont_report);
using FindSysVar11 = void *(void *thd, const char *name, size_t length, bool dont_report, bool locked);
using SysVarValInt = long long(void *var, bool *is_null, void *thd, int type, const LexString *base);
FindSysVar10 *find_sys_var_10 = nullptr;
FindSysVar11 *find_sys_var_11 = nullptr;
SysVarValInt *sys_var_val_int = nullptr;
constexpr int mariadb_opt_session = 1;

// MySQL: its component registry, in which the server's reader of system variables is found. The
// records are the component services' C layout.
using ServiceHandle = void *;
struct Registry {
  int (*acquire)(const char *service, ServiceHandle *out);
  // cppcheck-suppress unusedStructMember ; the record's layout
  int (*acquire_related)(const char *service, ServiceHandle related, ServiceHandle *out);
  int (*release)(ServiceHandle service);
};
struct VariableReader {
  int (*get)(void *thd, const char *scope, const char *component, const char *name, void **value, size_t *length);
};
using CurrentThd = void *();
using RegistryAcquire = const Registry *();
using RegistryRelease = int(const Registry *registry);
CurrentThd *mysql_current_thd = nullptr;
RegistryAcquire *registry_acquire = nullptr;
RegistryRelease *registry_release = nullptr;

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
  if (mariadb_current_thd != nullptr) {
    find_sys_var_10 = find_any<FindSysVar10>(
        {"_Z12find_sys_varP3THDPKcmb", "?find_sys_var@@YAPEAVsys_var@@PEAVTHD@@PEBD_K_N@Z"});
    find_sys_var_11 = find_any<FindSysVar11>(
        {"_Z12find_sys_varP3THDPKcmbb", "?find_sys_var@@YAPEAVsys_var@@PEAVTHD@@PEBD_K_N3@Z"});
    sys_var_val_int = find_any<SysVarValInt>(
        {"_ZN7sys_var7val_intEPbP3THD13enum_var_typePK25st_mysql_const_lex_string",
         "?val_int@sys_var@@QEAA_JPEA_NPEAVTHD@@W4enum_var_type@@PEBUst_mysql_const_lex_string@@@Z"});
  } else {
    mysql_current_thd = find_any<CurrentThd>({"_Z19thd_get_current_thdv", "?thd_get_current_thd@@YAPEAVTHD@@XZ"});
    registry_acquire = find_any<RegistryAcquire>(
        {"_Z29mysql_plugin_registry_acquirev", "?mysql_plugin_registry_acquire@@YAPEBUs_mysql_registry@@XZ"});
    registry_release = find_any<RegistryRelease>(
        {"_Z29mysql_plugin_registry_releasePK16s_mysql_registry",
         "?mysql_plugin_registry_release@@YAHPEBUs_mysql_registry@@@Z"});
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

unsigned long long max_allowed_packet() {
  if (mariadb_current_thd != nullptr && sys_var_val_int != nullptr) {
    void *thd = mariadb_current_thd();
    if (thd == nullptr) return 0;
    const char name[] = "max_allowed_packet";
    void *var = find_sys_var_11 != nullptr ? find_sys_var_11(thd, name, sizeof name - 1, true, false)
                : find_sys_var_10 != nullptr ? find_sys_var_10(thd, name, sizeof name - 1, true)
                                             : nullptr;
    if (var == nullptr) return 0;
    bool is_null = false;
    const LexString none = {nullptr, 0};
    const long long value = sys_var_val_int(var, &is_null, thd, mariadb_opt_session, &none);
    return is_null || value <= 0 ? 0 : static_cast<unsigned long long>(value);
  }
  if (mysql_current_thd == nullptr || registry_acquire == nullptr || registry_release == nullptr) return 0;
  void *thd = mysql_current_thd();
  const Registry *registry = thd != nullptr ? registry_acquire() : nullptr;
  if (registry == nullptr) return 0;
  unsigned long long value = 0;
  ServiceHandle service = nullptr;
  if (registry->acquire("mysql_system_variable_reader", &service) == 0 && service != nullptr) {
    char text[32] = {};
    void *buffer = text;
    size_t length = sizeof text - 1;
    const auto *reader = static_cast<const VariableReader *>(service);
    // The reader copies the value's text into the buffer, or points to it.
    if (reader->get(thd, "SESSION", "mysql_server", "max_allowed_packet", &buffer, &length) == 0 && buffer != nullptr)
      value = std::strtoull(std::string(static_cast<const char *>(buffer), std::min(length, sizeof text - 1)).c_str(),
                            nullptr, 10);
    registry->release(service);
  }
  registry_release(registry);
  return value;
}

}  // namespace host
