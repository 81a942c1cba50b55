#include "tcl_stubs.h"

#include <mutex>

namespace tcl_stubs {
namespace {

// Tcl's stub tables as far as they are read here: TclStubs begins with its magic and hooks; the
// hooks' second entry is TclIntStubs, whose slots follow its magic and hooks in the order of their
// numbers.
struct StubTable {
  int magic;  // cppcheck-suppress unusedStructMember
  const void *const *hooks;
  void *slots[1];
};

const StubTable *internal_table = nullptr;
std::once_flag finding;

void find(Tcl_Interp *interp) {
  const void *tcl_stubs = nullptr;
  const bool provided = Tcl_PkgRequireEx(interp, "Tcl", "8.6", 0, &tcl_stubs) != nullptr;
  Tcl_ResetResult(interp);
  if (!provided || tcl_stubs == nullptr) return;
  const auto *tcl = static_cast<const StubTable *>(tcl_stubs);
  if (tcl->hooks != nullptr) internal_table = static_cast<const StubTable *>(tcl->hooks[1]);
}

}  // namespace

void *internal(Tcl_Interp *interp, int slot) {
  std::call_once(finding, find, interp);
  return internal_table != nullptr ? internal_table->slots[slot] : nullptr;
}

}  // namespace tcl_stubs
