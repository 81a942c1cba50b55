#include "child_interps.h"

#include <cstring>

namespace child_interps {
namespace {

// The `interp` command as Tcl made it, and what to do to each new child.
struct Wrapped {
  Tcl_CmdInfo real;
  void (*setup)(Tcl_Interp *);
};

// Tcl accepts any unique prefix of a subcommand; "cr" is the shortest for create.
bool is_create(Tcl_Obj *subcommand) {
  int length = 0;
  const char *word = Tcl_GetStringFromObj(subcommand, &length);
  return length >= 2 && length <= 6 && std::strncmp(word, "create", static_cast<size_t>(length)) == 0;
}

int wrapped_interp(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *w = static_cast<const Wrapped *>(data);
  const int code = w->real.objProc(w->real.objClientData, interp, objc, objv);
  if (code == TCL_OK && objc >= 2 && is_create(objv[1])) {
    // The result is the new child's path, relative to interp.
    Tcl_Interp *child = Tcl_GetSlave(interp, Tcl_GetString(Tcl_GetObjResult(interp)));
    if (child != nullptr) w->setup(child);
  }
  return code;
}

void free_wrapped(ClientData data) { Tcl_Free(static_cast<char *>(data)); }

}  // namespace

void follow(Tcl_Interp *interp, void (*setup)(Tcl_Interp *)) {
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp, "::interp", &info) == 0 || info.objProc == wrapped_interp) return;
  auto *w = reinterpret_cast<Wrapped *>(Tcl_Alloc(sizeof(Wrapped)));
  w->real = info;
  w->setup = setup;
  Tcl_CreateObjCommand(interp, "::interp", wrapped_interp, w, free_wrapped);
}

}  // namespace child_interps
