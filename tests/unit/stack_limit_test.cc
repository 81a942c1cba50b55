// Where the system refuses a thread a gigabyte of stack (here a limit on address space), a smaller
// one is reserved, and deep scripts still end in Tcl's own error rather than in a crash.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "fake_host.h"

namespace {

long mapped_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmSize:") return status >> value, value;
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

TEST(StackLimit, SmallerStackWhenAddressSpaceIsShort) {
  fake_host::select_tcl({"expr 1"});  // Tcl and the library are loaded and started
  const rlim_t limit = static_cast<rlim_t>(mapped_kb() + 600 * 1024) * 1024;
  const rlimit short_of_a_gigabyte{limit, limit};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &short_of_a_gigabyte), 0);

  const std::string depth = std::string(20000, '[') + "list x" + std::string(20000, ']');
  std::string out;
  fake_host::on_server_thread([&] { out = fake_host::select_tcl({depth}); });
  EXPECT_EQ(out.substr(0, out.find('\n')), "ERROR 1105: too many nested evaluations (infinite loop?)");
}

}  // namespace
