#include "exit_command.h"

namespace exit_command {
namespace {

int refuse_exit(ClientData /*unused*/, Tcl_Interp *interp, int /*objc*/, Tcl_Obj *const /*objv*/[]) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj("exit is not allowed here: it would stop the database server", -1));
  Tcl_SetErrorCode(interp, "TCL", "UDF", "EXIT", nullptr);
  return TCL_ERROR;
}

}  // namespace

void disable(Tcl_Interp *interp) {
  // A safe interpreter keeps exit hidden, where its parent can still invoke it.
  const bool hidden = Tcl_ExposeCommand(interp, "exit", "exit") == TCL_OK;
  Tcl_ResetResult(interp);
  Tcl_CreateObjCommand(interp, "::exit", refuse_exit, nullptr, nullptr);
  if (hidden) Tcl_HideCommand(interp, "exit", "exit");
}

}  // namespace exit_command
