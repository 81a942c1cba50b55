// TCL_FLOOR(script, arg, ...): the Tcl work that TCL must do per row, done directly, through the
// same protocol: a new list of the arguments as `args`, the script evaluated, the result copied.
// Built only for the benchmark, so that the floor can be measured inside the server too, where
// Tcl runs with the caches the server leaves it; never installed. It trusts its scripts.
#include "host.h"
#include <tcl.h>

#include <cstring>
#include <mutex>

namespace {
std::once_flag started;
}

extern "C" {

__attribute__((visibility("default"))) char TCL_FLOOR_init(UDF_INIT *initid, UDF_ARGS *args, char * /*message*/) {
  if (args->arg_count < 1) return 1;
  initid->maybe_null = 0;
  initid->const_item = 0;
  initid->max_length = 255;
  for (unsigned i = 0; i < args->arg_count; i++) args->arg_type[i] = STRING_RESULT;
  std::call_once(started, [] { Tcl_FindExecutable("mysqld"); });
  Tcl_Interp *interp = Tcl_CreateInterp();
  Tcl_Init(interp);
  initid->ptr = reinterpret_cast<char *>(interp);
  return 0;
}

__attribute__((visibility("default"))) char *TCL_FLOOR(UDF_INIT *initid, UDF_ARGS *args, char *result,
                                                       unsigned long *length, char *is_null, char *error) {
  auto *interp = reinterpret_cast<Tcl_Interp *>(initid->ptr);
  *is_null = 0;
  *error = 0;
  Tcl_Obj *list = Tcl_NewObj();
  for (unsigned i = 1; i < args->arg_count; i++)
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(args->args[i], static_cast<int>(args->lengths[i])));
  Tcl_SetVar2Ex(interp, "args", nullptr, list, 0);
  Tcl_EvalEx(interp, args->args[0], static_cast<int>(args->lengths[0]), 0);
  int n = 0;
  const char *text = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &n);
  *length = static_cast<unsigned long>(n) < initid->max_length ? static_cast<unsigned long>(n) : initid->max_length;
  std::memcpy(result, text, *length);
  result[*length] = 0;
  return result;
}

__attribute__((visibility("default"))) void TCL_FLOOR_deinit(UDF_INIT *initid) {
  Tcl_DeleteInterp(reinterpret_cast<Tcl_Interp *>(initid->ptr));
}
}
