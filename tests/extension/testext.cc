// A C extension as Debian's are built: stub-enabled, linked with Tcl's stub library alone, loaded
// into a call site's interpreter with `load`. It reaches the library's Tcl only through the stub
// table that interpreter hands it. Its command testext::regexp_match calls Tcl_RegExpMatch, as
// extensions match; testext::panic makes Tcl panic, with a Tcl mutex held if asked or when the interpreter
// is deleted; testext_stubs
// gives a test that table, to call Tcl from outside a row.
#include <tcl.h>

extern "C" {

__attribute__((visibility("default"))) const TclStubs *testext_stubs = nullptr;

}  // extern "C"

namespace {

// testext::regexp_match string pattern: Tcl_RegExpMatch's answer, or its error.
int regexp_match(ClientData /*unused*/, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "string pattern");
    return TCL_ERROR;
  }
  const int match = Tcl_RegExpMatch(interp, Tcl_GetString(objv[1]), Tcl_GetString(objv[2]));
  if (match < 0) return TCL_ERROR;
  Tcl_SetObjResult(interp, Tcl_NewIntObj(match));
  return TCL_OK;
}

void panic_when_deleted(ClientData /*unused*/, Tcl_Interp * /*interp*/) { Tcl_Panic("testext::panic deleted"); }

// testext::panic ?holding|deleted?: Tcl_Panic, after taking a Tcl mutex (kept: the process ends)
// where the word `holding` is given; with `deleted`, when the interpreter is deleted.
int panic_command(ClientData /*unused*/, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  static Tcl_Mutex mutex = nullptr;
  if (objc > 1 && Tcl_GetString(objv[1])[0] == 'd') {
    Tcl_CallWhenDeleted(interp, panic_when_deleted, nullptr);
    return TCL_OK;
  }
  if (objc > 1) Tcl_MutexLock(&mutex);
  Tcl_Panic("testext::panic%s", objc > 1 ? " holding a Tcl mutex" : "");
  return TCL_ERROR;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Testext_Init(Tcl_Interp *interp) {
  if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return TCL_ERROR;
  testext_stubs = tclStubsPtr;
  Tcl_CreateObjCommand(interp, "testext::regexp_match", regexp_match, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "testext::panic", panic_command, nullptr, nullptr);
  return Tcl_PkgProvide(interp, "testext", "1.0");
}
