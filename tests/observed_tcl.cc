// For the tests that watch the library's own calls of Tcl's life-cycle functions (startup_test,
// owner_test, thread_exit_test): linked into a build of the library (tcl_udf_observed) whose
// calls of them are wrapped (-Wl,--wrap), each reported to the test binary's tcl_udf_observe, where
// it defines one, before and after the call is made. Tcl's calls inside Tcl are not reported.
#include <tcl.h>

extern "C" {

// call: the function's name; what: its argument (before) or result (after), where it has one.
__attribute__((weak)) void tcl_udf_observe(const char *call, const void *what, bool after);

void __real_Tcl_FindExecutable(const char *argv0);
Tcl_Interp *__real_Tcl_CreateInterp();
Tcl_Interp *__real_Tcl_CreateSlave(Tcl_Interp *parent, const char *name, int safe);
void __real_Tcl_DeleteInterp(Tcl_Interp *interp);
void __real_Tcl_FinalizeThread();

}  // extern "C"

namespace {

void observe(const char *call, const void *what, bool after) {
  if (tcl_udf_observe != nullptr) tcl_udf_observe(call, what, after);
}

}  // namespace

extern "C" {

void __wrap_Tcl_FindExecutable(const char *argv0) {
  observe("Tcl_FindExecutable", argv0, false);
  __real_Tcl_FindExecutable(argv0);
  observe("Tcl_FindExecutable", argv0, true);
}

Tcl_Interp *__wrap_Tcl_CreateInterp() {
  observe("Tcl_CreateInterp", nullptr, false);
  Tcl_Interp *interp = __real_Tcl_CreateInterp();
  observe("Tcl_CreateInterp", interp, true);
  return interp;
}

Tcl_Interp *__wrap_Tcl_CreateSlave(Tcl_Interp *parent, const char *name, int safe) {
  observe("Tcl_CreateSlave", parent, false);
  Tcl_Interp *child = __real_Tcl_CreateSlave(parent, name, safe);
  observe("Tcl_CreateSlave", child, true);
  return child;
}

void __wrap_Tcl_DeleteInterp(Tcl_Interp *interp) {
  observe("Tcl_DeleteInterp", interp, false);
  __real_Tcl_DeleteInterp(interp);
  observe("Tcl_DeleteInterp", interp, true);
}

void __wrap_Tcl_FinalizeThread() {
  observe("Tcl_FinalizeThread", nullptr, false);
  __real_Tcl_FinalizeThread();
  observe("Tcl_FinalizeThread", nullptr, true);
}

}  // extern "C"
