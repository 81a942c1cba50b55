/*
 * Finds the directory of Tcl's scripts once per process, points Tcl at it, and runs init.tcl in
 * new interpreters from text held in memory. root() keeps what find() returned, and the other
 * functions build on it: start() gives the path to Tcl's hook, init_text() reads the file, init()
 * evaluates it. start() must run before init(), which compares an interpreter's tclDefaultLibrary
 * with the hook's path. With no directory found, or on Windows, init() answers TCL_CONTINUE.
 */
#include "script_library.h"

#ifndef _WIN32

#include <dlfcn.h>
#include <sys/stat.h>
#include <tcl.h>
#include <tclHooks.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace script_library {
namespace {

// An empty dir is refused first, since it would otherwise test /tcl8.6/init.tcl at the file
// system's root.
bool holds_library(const std::string &dir) {
  struct stat st = {};
  return !dir.empty() && stat((dir + "/tcl8.6/init.tcl").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string real(const std::string &path) {
  char *found = realpath(path.c_str(), nullptr);
  if (found == nullptr) return "";
  std::string r = found;
  std::free(found);
  return r;
}

std::string find() {
  Dl_info self = {};
  // The address of a function in this library tells dladdr which file it was loaded from:
  // /a/b/x.so, links resolved, gives /a/b.
  if (dladdr(reinterpret_cast<void *>(&find), &self) != 0 && self.dli_fname != nullptr) {
    std::string beside = real(self.dli_fname);
    const size_t slash = beside.rfind('/');
    if (slash != std::string::npos) beside.resize(slash);
    if (slash != std::string::npos && holds_library(beside)) return beside;
  }
  return holds_library(TCL_UDF_SCRIPT_ROOT) ? real(TCL_UDF_SCRIPT_ROOT) : "";
}

// Our init.tcl's text, where Tcl's source would read it unchanged in any system encoding (ASCII,
// no ^Z); else "".
const std::string &init_text() {
  static std::once_flag read;
  static std::string text;
  std::call_once(read, [] {
    if (root().empty()) return;
    std::ifstream in(root() + "/tcl8.6/init.tcl", std::ios::binary);
    if (!in) return;
    std::string found{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const bool plain =
        std::all_of(found.begin(), found.end(), [](unsigned char c) { return c != 0 && c < 0x80 && c != 0x1a; });
    // On a failed read text stays empty, which init() takes as TCL_CONTINUE.
    if (!in.bad() && plain) text = std::move(found);
  });
  return text;
}

}  // namespace

const std::string &root() {
  static std::once_flag found;
  static std::string dir;
  std::call_once(found, [] { dir = find(); });
  return dir;
}

void start() {
  if (root().empty()) return;
  // Static because the hook keeps only the pointer, which init() reads later.
  static const std::string library = root() + "/tcl8.6";
  tclHooks.library = library.c_str();
  Tcl_Obj *dirs = Tcl_NewListObj(0, nullptr);
  Tcl_ListObjAppendElement(nullptr, dirs, Tcl_NewStringObj((root() + "/tcl8.6/encoding").c_str(), -1));
  Tcl_SetEncodingSearchPath(dirs);
}

// What Tcl_Init's tclInit does where it takes tclDefaultLibrary, with the file's text read once.
int init(Tcl_Interp *interp) {
  const std::string &text = init_text();
  const char *library = Tcl_GetVar2(interp, "tclDefaultLibrary", nullptr, TCL_GLOBAL_ONLY);
  const char *env = Tcl_GetVar2(interp, "env", "TCL_LIBRARY", TCL_GLOBAL_ONLY);
  // Nothing in interp has changed up to here; an empty TCL_LIBRARY counts as unset.
  if (text.empty() || library == nullptr || std::strcmp(library, tclHooks.library) != 0 ||
      (env != nullptr && *env != 0) || Tcl_GetVar2(interp, "tcl_library", nullptr, TCL_GLOBAL_ONLY) != nullptr)
    return TCL_CONTINUE;
  Tcl_SetVar2(interp, "tcl_library", nullptr, library, TCL_GLOBAL_ONLY);
  Tcl_Obj *parts[] = {Tcl_NewStringObj(library, -1), Tcl_NewStringObj("init.tcl", -1)};
  Tcl_Obj *list = Tcl_NewListObj(2, parts);
  Tcl_IncrRefCount(list);
  Tcl_Obj *path = Tcl_FSJoinPath(list, -1);
  // Held before the list is released, in case the path shares its elements.
  Tcl_IncrRefCount(path);
  Tcl_DecrRefCount(list);
  const int code = TclEvalScriptText(interp, path, text.data(), static_cast<int>(text.size()));
  Tcl_DecrRefCount(path);
  if (code != TCL_OK) return TCL_ERROR;
  Tcl_UnsetVar2(interp, "tclDefaultLibrary", nullptr, TCL_GLOBAL_ONLY);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

}  // namespace script_library

#else

namespace script_library {

const std::string &root() {
  static const std::string none;
  return none;
}

void start() {}

int init(Tcl_Interp * /*interp*/) { return TCL_CONTINUE; }

}  // namespace script_library

#endif
