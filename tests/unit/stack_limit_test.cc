// Where the system refuses a thread a gigabyte of stack (here a limit on address space), a smaller
// one is reserved, and deep scripts still end in Tcl's own error rather than in a crash.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "fake_host.h"
#include "test_support.h"

namespace {

TEST(StackLimit, SmallerStackWhenAddressSpaceIsShort) {
  fake_host::select_tcl({"expr 1"});  // Tcl and the library are loaded and started
  const rlim_t limit = static_cast<rlim_t>(test_support::proc_status_kb("self", "VmSize") + 600 * 1024) * 1024;
  const rlimit short_of_a_gigabyte{limit, limit};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &short_of_a_gigabyte), 0);

  const std::string depth = std::string(20000, '[') + "list x" + std::string(20000, ']');
  std::string out;
  fake_host::on_server_thread([&] { out = fake_host::select_tcl({depth}); });
  EXPECT_EQ(out.substr(0, out.find('\n')), "ERROR 1105: too many nested evaluations (infinite loop?)");
}

}  // namespace
