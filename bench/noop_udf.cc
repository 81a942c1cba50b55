// NOOP(script, arg, ...): returns its second argument, cut to 255 bytes, through the same
// protocol as TCL. Built only for the benchmark, to measure what the server itself spends on
// calling a string function; never installed.
#include "host.h"

#include <cstring>

extern "C" {

__attribute__((visibility("default"))) char NOOP_init(UDF_INIT *initid, UDF_ARGS *args, char * /*message*/) {
  initid->maybe_null = 0;
  initid->const_item = 0;
  initid->max_length = 255;
  for (unsigned i = 0; i < args->arg_count; i++) args->arg_type[i] = STRING_RESULT;
  return 0;
}

__attribute__((visibility("default"))) char *NOOP(UDF_INIT *initid, UDF_ARGS *args, char *result,
                                                  unsigned long *length, char *is_null, char *error) {
  *is_null = 0;
  *error = 0;
  *length = 0;
  if (args->arg_count > 1 && args->args[1] != nullptr)
    *length = args->lengths[1] < initid->max_length ? args->lengths[1] : initid->max_length;
  if (*length > 0) std::memcpy(result, args->args[1], *length);
  result[*length] = 0;
  return result;
}

__attribute__((visibility("default"))) void NOOP_deinit(UDF_INIT * /*initid*/) {}
}
