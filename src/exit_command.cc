#include "exit_command.h"

#include <cstring>

namespace exit_command {
namespace {

int refuse_exit(ClientData /*unused*/, Tcl_Interp *interp, int /*objc*/, Tcl_Obj *const /*objv*/[]) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj("exit is not allowed here: it would stop the database server", -1));
  Tcl_SetErrorCode(interp, "TCL", "UDF", "EXIT", nullptr);
  return TCL_ERROR;
}

// Tcl accepts any unique prefix of a subcommand; "cr" is the shortest for create.
bool is_create(Tcl_Obj *subcommand) {
  int length = 0;
  const char *word = Tcl_GetStringFromObj(subcommand, &length);
  return length >= 2 && length <= 6 && std::strncmp(word, "create", static_cast<size_t>(length)) == 0;
}

// `interp` as Tcl has it, then the same treatment for the child that `interp create` made.
int guarded_interp(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *real = static_cast<const Tcl_CmdInfo *>(data);
  const int code = real->objProc(real->objClientData, interp, objc, objv);
  if (code == TCL_OK && objc >= 2 && is_create(objv[1])) {
    Tcl_Interp *child = Tcl_GetSlave(interp, Tcl_GetString(Tcl_GetObjResult(interp)));
    if (child != nullptr) disable(child);
  }
  return code;
}

void free_real(ClientData data) { Tcl_Free(static_cast<char *>(data)); }

}  // namespace

void disable(Tcl_Interp *interp) {
  // A safe interpreter keeps exit hidden, where its parent can still invoke it.
  const bool hidden = Tcl_ExposeCommand(interp, "exit", "exit") == TCL_OK;
  Tcl_ResetResult(interp);
  Tcl_CreateObjCommand(interp, "::exit", refuse_exit, nullptr, nullptr);
  if (hidden) Tcl_HideCommand(interp, "exit", "exit");

  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp, "::interp", &info) == 0 || info.objProc == guarded_interp) return;
  auto *real = reinterpret_cast<Tcl_CmdInfo *>(Tcl_Alloc(sizeof(Tcl_CmdInfo)));
  *real = info;
  Tcl_CreateObjCommand(interp, "::interp", guarded_interp, real, free_real);
}

}  // namespace exit_command
