#include "script_library.h"

#ifndef _WIN32

#include <dlfcn.h>
#include <sys/stat.h>
#include <tcl.h>
#include <tclHooks.h>

#include <cstdlib>
#include <mutex>

namespace script_library {
namespace {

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
  if (dladdr(reinterpret_cast<void *>(&find), &self) != 0 && self.dli_fname != nullptr) {
    std::string beside = real(self.dli_fname);
    const size_t slash = beside.rfind('/');
    if (slash != std::string::npos) beside.resize(slash);
    if (slash != std::string::npos && holds_library(beside)) return beside;
  }
  return holds_library(TCL_UDF_SCRIPT_ROOT) ? real(TCL_UDF_SCRIPT_ROOT) : "";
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
  static const std::string library = root() + "/tcl8.6";
  tclHooks.library = library.c_str();
  Tcl_Obj *dirs = Tcl_NewListObj(0, nullptr);
  Tcl_ListObjAppendElement(nullptr, dirs, Tcl_NewStringObj((root() + "/tcl8.6/encoding").c_str(), -1));
  Tcl_SetEncodingSearchPath(dirs);
}

}  // namespace script_library

#else

namespace script_library {

const std::string &root() {
  static const std::string none;
  return none;
}

void start() {}

}  // namespace script_library

#endif
