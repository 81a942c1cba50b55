// Small helpers that several test and benchmark binaries share.
#ifndef TCL_UDF_TEST_SUPPORT_H
#define TCL_UDF_TEST_SUPPORT_H

#include <cctype>
#include <fstream>
#include <string>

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

}  // namespace test_support

#endif
