/*
 * The trusted library's reads of the machine. A trusted script names files only by virtual paths:
 * `tcltk`, then components of letters, digits and `_ . + -` (never `.` or `..`), joined by `/`.
 * `tcltk` stands for the root, the directory that holds Tcl's library (on Debian /usr/share/tcltk,
 * with tcllib beside Tcl's own library). A path is resolved (symbolic links included) before
 * anything is read, and is refused unless it stays inside the root; only .tcl, .tm and .msg files
 * of at most 16 MB are read, by our code, and evaluated in the interpreter that asked.
 *
 * Packages come from one index per process, made once from the root's package index files and
 * Tcl's module directories inside it, as Tcl's own package search would find them, evaluated in a
 * scratch safe interpreter of ours that has these same commands, on a thread of its own, where no
 * row's kill, stack or script state reaches it. A trusted interpreter's `package unknown` hands
 * the index's `package ifneeded` scripts to Tcl's own `package` command, as the interpreter was
 * made with, so that nothing a script redefines or traces takes part.
 */
#include "trusted_base.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace trusted_base {
namespace {

const char *const virtual_root = "tcltk";
constexpr int path_limit = 1024;
constexpr long long file_limit = 16LL << 20;
constexpr int clock_word_limit = 1024;
constexpr int name_limit = 64;

std::string text(Tcl_Obj *value) {
  int length = 0;
  const char *bytes = Tcl_GetStringFromObj(value, &length);
  return {bytes, static_cast<size_t>(length)};
}

// The words as one Tcl list, in its text.
std::string list_text(const std::vector<std::string> &words) {
  Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(list);
  for (const std::string &w : words)
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(w.c_str(), static_cast<int>(w.size())));
  std::string out = text(list);
  Tcl_DecrRefCount(list);
  return out;
}

// Sets the trusted library's error: "<what> is not allowed in the trusted TCL".
int refuse(Tcl_Interp *interp, const char *command, const std::string &what) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj((what + " is not allowed in the trusted TCL").c_str(), -1));
  Tcl_SetErrorCode(interp, "TCL", "UDF", "TRUSTED", command, nullptr);
  return TCL_ERROR;
}

// The real path of a file or directory, with every symbolic link resolved; "" where none is.
std::string resolved(const std::string &path) {
#ifdef _WIN32
  Tcl_Obj *given = Tcl_NewStringObj(path.c_str(), -1);
  Tcl_IncrRefCount(given);
  std::string out;
  Tcl_Obj *normal = Tcl_FSGetNormalizedPath(nullptr, given);
  Tcl_StatBuf *status = Tcl_AllocStatBuf();
  // Tcl resolves all but a last component that is a link: such a one is not followed.
  constexpr unsigned type_bits = 0170000;
  constexpr unsigned link_type = 0120000;
  if (normal != nullptr && Tcl_FSLstat(normal, status) == 0 && (Tcl_GetModeFromStat(status) & type_bits) != link_type)
    out = Tcl_GetString(normal);
  Tcl_Free(reinterpret_cast<char *>(status));
  Tcl_DecrRefCount(given);
  return out;
#else
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out = real;
  std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's
  return out;
#endif
}

enum class Kind { refused, missing, file, directory };

// What a real path is, with its size in *size.
Kind kind_of(const std::string &real, long long *size) {
#ifdef _WIN32
  Tcl_Obj *path = Tcl_NewStringObj(real.c_str(), -1);
  Tcl_IncrRefCount(path);
  Tcl_StatBuf *status = Tcl_AllocStatBuf();
  const int failed = Tcl_FSStat(path, status);
  const unsigned mode = Tcl_GetModeFromStat(status);
  *size = static_cast<long long>(Tcl_GetSizeFromStat(status));
  Tcl_Free(reinterpret_cast<char *>(status));
  Tcl_DecrRefCount(path);
  if (failed != 0) return Kind::missing;
  constexpr unsigned type_bits = 0170000;
  constexpr unsigned file_type = 0100000;
  constexpr unsigned directory_type = 0040000;
  const unsigned type = mode & type_bits;
  return type == file_type ? Kind::file : type == directory_type ? Kind::directory : Kind::refused;
#else
  struct stat status {};
  if (stat(real.c_str(), &status) != 0) return Kind::missing;
  *size = static_cast<long long>(status.st_size);
  return S_ISREG(status.st_mode) ? Kind::file : S_ISDIR(status.st_mode) ? Kind::directory : Kind::refused;
#endif
}

bool path_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '+' || c == '-';
}

// The path below the root that a virtual path names ("" for the root), or false where it is not
// of the grammar.
bool below_root(const std::string &path, std::string *below) {
  if (path.size() > static_cast<size_t>(path_limit)) return false;
  below->clear();
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t end = path.find('/', start);
    const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (first) {
      if (part != virtual_root) return false;
    } else {
      if (part.empty() || part == "." || part == ".." || !std::all_of(part.begin(), part.end(), path_char))
        return false;
      if (!below->empty()) *below += '/';
      *below += part;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The root, found once per process: Tcl's library (tcl_library of a scratch interpreter) and its
// modules' folder (tcl8) lie in the directory of our script library, which shadows the folders of
// the same names in the package directory (Debian's /usr/share/tcltk, with tcllib), where every
// other part of the root lies. On Windows both are the directory that holds Tcl's library.
struct Roots {
  std::string scripts;   // real and resolved; "" where Tcl's library was not found
  std::string packages;  // real and resolved
  std::string library;   // Tcl's library as a virtual path
  std::string tail;      // its last component
};

Roots find_roots() {
  Roots r;
  Tcl_Interp *scratch = Tcl_CreateInterp();
  if (Tcl_Init(scratch) == TCL_OK) {
    const char *library = Tcl_GetVar2(scratch, "tcl_library", nullptr, TCL_GLOBAL_ONLY);
    const std::string real = library != nullptr ? resolved(library) : "";
    const size_t slash = real.rfind('/');
    const std::string tail = slash == std::string::npos ? "" : real.substr(slash + 1);
    if (slash != std::string::npos && slash > 0 && !tail.empty() && std::all_of(tail.begin(), tail.end(), path_char)) {
      r.scripts = real.substr(0, slash);
      r.library = std::string(virtual_root) + "/" + tail;
      r.tail = tail;
#ifdef TCL_UDF_PACKAGE_ROOT
      r.packages = resolved(TCL_UDF_PACKAGE_ROOT);
#endif
      if (r.packages.empty()) r.packages = r.scripts;
    }
  }
  Tcl_DeleteInterp(scratch);
  return r;
}

// What is made once per process is published under this lock, and never changed after. It is
// made without the lock held: a row may be left mid-way (an exhausted stack, a kill), and then
// another thread makes it again.
std::mutex published;

// Returns *slot, made by make() the first time.
template <typename T>
const T &published_once(const T *&slot, T (*make)()) {
  {
    const std::lock_guard<std::mutex> lock(published);
    if (slot != nullptr) return *slot;
  }
  const auto *made = new T(make());
  const std::lock_guard<std::mutex> lock(published);
  if (slot == nullptr) slot = made; else delete made;
  return *slot;
}

const Roots &roots() {
  static const Roots *found = nullptr;
  return published_once(found, find_roots);
}

// Whether the root's part `first` (a component) lies in the directory of our script library.
bool in_scripts(const Roots &r, const std::string &first) {
  return r.scripts == r.packages || first == r.tail || first == "tcl8";
}

// The real directory that holds the part of the root that `below` names.
const std::string &base_of(const Roots &r, const std::string &below) {
  return !below.empty() && in_scripts(r, below.substr(0, below.find('/'))) ? r.scripts : r.packages;
}

// What a virtual path names inside the root, with its real path in *real (and its size in *size).
Kind lookup(const std::string &path, std::string *real, long long *size = nullptr) {
  const Roots &r = roots();
  std::string below;
  if (r.scripts.empty() || !below_root(path, &below)) return Kind::refused;
  const std::string &base = base_of(r, below);
  const std::string found = resolved(below.empty() ? base : base + "/" + below);
  if (found.empty()) return Kind::missing;
  if (found != base && found.compare(0, base.size() + 1, base + "/") != 0) return Kind::refused;
  *real = found;
  long long bytes = 0;
  const Kind kind = kind_of(found, &bytes);
  if (size != nullptr) *size = bytes;
  return kind;
}

bool ends_with(const std::string &s, const char *end) {
  const size_t n = std::strlen(end);
  return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

// What a trusted interpreter was made with, which its script cannot change.
struct Confined {
  Tcl_CmdInfo info_script;  // Tcl's `info script`
  Tcl_CmdInfo package;      // Tcl's `package`
};
const char *const confined_key = "tcl_udf trusted";

void free_confined(ClientData data, Tcl_Interp * /*interp*/) { Tcl_Free(static_cast<char *>(data)); }

// Calls one of Tcl's commands as the interpreter was made with it: objv[0] is name.
int call(const Tcl_CmdInfo &command, Tcl_Interp *interp, const char *name, std::vector<Tcl_Obj *> words) {
  words.insert(words.begin(), Tcl_NewStringObj(name, -1));
  for (Tcl_Obj *word : words) Tcl_IncrRefCount(word);
  Tcl_ResetResult(interp);  // as Tcl's evaluation does before each command
  const int code = command.objProc(command.objClientData, interp, static_cast<int>(words.size()), words.data());
  for (Tcl_Obj *word : words) Tcl_DecrRefCount(word);
  return code;
}

// A `return` at the top of a sourced file ends the file, as Tcl's source has it.
int ended_by_return(Tcl_Interp *interp) {
  Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_RETURN);
  Tcl_IncrRefCount(options);
  Tcl_Obj *key = Tcl_NewStringObj("-level", -1);
  Tcl_IncrRefCount(key);
  Tcl_Obj *given = nullptr;
  int level = 1;
  if (Tcl_DictObjGet(nullptr, options, key, &given) == TCL_OK && given != nullptr) Tcl_GetIntFromObj(nullptr, given, &level);
  Tcl_DictObjPut(nullptr, options, key, Tcl_NewIntObj(level - 1));
  const int code = Tcl_SetReturnOptions(interp, options);
  Tcl_DecrRefCount(key);
  Tcl_DecrRefCount(options);
  return code;
}

// Reads a file of the root (real path) into *contents. Returns TCL_OK, or TCL_ERROR with Tcl's
// reason in interp.
int read_file(Tcl_Interp *interp, const std::string &real, const std::string &shown, Tcl_Obj *encoding,
              Tcl_Obj *contents) {
  Tcl_Channel channel = Tcl_OpenFileChannel(nullptr, real.c_str(), "r", 0);
  if (channel == nullptr) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't read file \"%s\": %s", shown.c_str(), Tcl_PosixError(interp)));
    return TCL_ERROR;
  }
  Tcl_SetChannelOption(nullptr, channel, "-eofchar", "\032 {}");
  int code = TCL_OK;
  if (encoding != nullptr) code = Tcl_SetChannelOption(interp, channel, "-encoding", Tcl_GetString(encoding));
  if (code == TCL_OK && Tcl_ReadChars(channel, contents, -1, 0) < 0) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't read file \"%s\": %s", shown.c_str(), Tcl_PosixError(interp)));
    code = TCL_ERROR;
  }
  Tcl_Close(nullptr, channel);
  return code;
}

// source ?-encoding name? fileName: a .tcl, .tm or .msg file of the root, evaluated at the
// caller's level with `info script` the virtual path, as Tcl's source does.
int source_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *c = static_cast<const Confined *>(data);
  Tcl_Obj *encoding = nullptr;
  if (objc == 4 && std::strcmp(Tcl_GetString(objv[1]), "-encoding") == 0) {
    encoding = objv[2];
    if (!is_encoding_name(encoding)) return refuse(interp, "source", "source -encoding of a name that is no encoding's");
  } else if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "?-encoding name? fileName");
    return TCL_ERROR;
  }
  Tcl_Obj *path = objv[objc - 1];
  const std::string shown = text(path);
  std::string real;
  long long size = 0;
  switch (lookup(shown, &real, &size)) {
    case Kind::refused:
      return refuse(interp, "source", "source of a file outside Tcl's library");
    case Kind::missing:
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't read file \"%s\": no such file or directory", shown.c_str()));
      Tcl_SetErrorCode(interp, "POSIX", "ENOENT", "no such file or directory", nullptr);
      return TCL_ERROR;
    case Kind::directory:
      return refuse(interp, "source", "source of a directory");
    case Kind::file:
      break;
  }
  if (!(ends_with(shown, ".tcl") || ends_with(shown, ".tm") || ends_with(shown, ".msg")) ||
      !(ends_with(real, ".tcl") || ends_with(real, ".tm") || ends_with(real, ".msg")))
    return refuse(interp, "source", "source of a file that is not Tcl's (.tcl, .tm, .msg)");
  if (size > file_limit) return refuse(interp, "source", "source of a file over 16 MB");

  Tcl_Obj *contents = Tcl_NewObj();
  Tcl_IncrRefCount(contents);
  int code = read_file(interp, real, shown, encoding, contents);
  if (code != TCL_OK) {
    Tcl_DecrRefCount(contents);
    return code;
  }
  call(c->info_script, interp, "info script", {});
  Tcl_Obj *previous = Tcl_GetObjResult(interp);
  Tcl_IncrRefCount(previous);
  call(c->info_script, interp, "info script", {path});
  code = Tcl_EvalObjEx(interp, contents, 0);
  Tcl_DecrRefCount(contents);
  if (code == TCL_RETURN) code = ended_by_return(interp);
  if (code == TCL_ERROR)
    Tcl_AppendObjToErrorInfo(interp, Tcl_ObjPrintf("\n    (file \"%.150s\" line %d)", shown.c_str(), Tcl_GetErrorLine(interp)));
  Tcl_InterpState state = Tcl_SaveInterpState(interp, code);
  call(c->info_script, interp, "info script", {previous});
  Tcl_DecrRefCount(previous);
  return Tcl_RestoreInterpState(interp, state);
}

// The file subcommands that are Tcl's own on names (dirname, extension, rootname, tail): a name
// that starts with ~ is taken as ./~..., so that no user's home directory is looked up.
int path_part(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *real = static_cast<const Tcl_CmdInfo *>(data);
  if (objc != 2 || Tcl_GetString(objv[1])[0] != '~') return real->objProc(real->objClientData, interp, objc, objv);
  Tcl_Obj *words[] = {objv[0], Tcl_ObjPrintf("./%s", Tcl_GetString(objv[1]))};
  Tcl_IncrRefCount(words[1]);
  const int code = real->objProc(real->objClientData, interp, 2, words);
  Tcl_DecrRefCount(words[1]);
  return code;
}

void free_command_info(ClientData data) { Tcl_Free(static_cast<char *>(data)); }

struct Test {
  const char *subcommand;
  Kind wanted;  // Kind::missing stands for either
};
const Test tests[] = {{"exists", Kind::missing}, {"isfile", Kind::file}, {"isdirectory", Kind::directory}};

// file exists|isfile|isdirectory of a virtual path; any other name gets Tcl's refusal of the
// subcommand in a safe interpreter.
int virtual_test(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *t = static_cast<const Test *>(data);
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "name");
    return TCL_ERROR;
  }
  std::string real;
  const Kind found = lookup(text(objv[1]), &real);
  if (found == Kind::refused) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("not allowed to invoke subcommand %s of file", t->subcommand));
    Tcl_SetErrorCode(interp, "TCL", "SAFE", "SUBCOMMAND", nullptr);
    return TCL_ERROR;
  }
  const bool yes = t->wanted == Kind::missing ? found != Kind::missing : found == t->wanted;
  Tcl_SetObjResult(interp, Tcl_NewIntObj(yes ? 1 : 0));
  return TCL_OK;
}

// A hidden command's record, exposed for the moment of the look.
bool hidden_command(Tcl_Interp *interp, const char *hidden, Tcl_CmdInfo *info) {
  const char *const taken = "tcl_udf_taken";
  if (Tcl_ExposeCommand(interp, hidden, taken) != TCL_OK) {
    Tcl_ResetResult(interp);
    return false;
  }
  const bool found = Tcl_GetCommandInfo(interp, taken, info) != 0;
  Tcl_HideCommand(interp, taken, hidden);
  return found;
}

// The package index: each package's `package ifneeded` script, by name and version.
struct Registration {
  std::string name, version, script;
};
using Index = std::vector<Registration>;

std::vector<std::string> list_of(Tcl_Interp *interp, Tcl_Obj *list) {
  std::vector<std::string> out;
  int n = 0;
  Tcl_Obj **items = nullptr;
  if (list != nullptr && Tcl_ListObjGetElements(interp, list, &n, &items) == TCL_OK)
    for (int i = 0; i < n; i++) out.push_back(text(items[i]));
  return out;
}

// Evaluates words in interp; returns its result as a list ({} after an error).
std::vector<std::string> eval_list(Tcl_Interp *interp, const std::vector<std::string> &words) {
  std::vector<Tcl_Obj *> objs;
  for (const std::string &w : words) {
    objs.push_back(Tcl_NewStringObj(w.c_str(), static_cast<int>(w.size())));
    Tcl_IncrRefCount(objs.back());
  }
  std::vector<std::string> out;
  if (Tcl_EvalObjv(interp, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL) == TCL_OK)
    out = list_of(interp, Tcl_GetObjResult(interp));
  for (Tcl_Obj *o : objs) Tcl_DecrRefCount(o);
  Tcl_ResetResult(interp);
  return out;
}

// The files (real paths) of a real directory that match pattern, sorted.
std::vector<std::string> files_in(Tcl_Interp *full, const std::string &dir, const char *pattern) {
  std::vector<std::string> found = eval_list(full, {"glob", "-nocomplain", "-types", "f", "-directory", dir, "--", pattern});
  std::sort(found.begin(), found.end());
  return found;
}

// The virtual path of a real path inside the root, or "" (also for a folder of the package
// directory that our script library shadows).
std::string virtual_of(const std::string &real) {
  const Roots &r = roots();
  for (const std::string *base : {&r.scripts, &r.packages}) {
    if (real.compare(0, base->size() + 1, *base + "/") != 0) continue;
    const std::string rest = real.substr(base->size() + 1);
    if (base_of(r, rest) != *base) continue;
    const std::string path = std::string(virtual_root) + "/" + rest;
    std::string below;
    return below_root(path, &below) ? path : "";
  }
  return "";
}

// Evaluates the package index files that Tcl's package search would, for auto_path {library
// root} and whatever those files add to it, in the safe interpreter indexer.
void run_index_files(Tcl_Interp *full, Tcl_Interp *indexer) {
  std::vector<std::string> queue{roots().library, virtual_root};
  std::vector<std::string> done;
  while (!queue.empty()) {
    const std::string dir = queue.front();
    queue.erase(queue.begin());
    if (std::find(done.begin(), done.end(), dir) != done.end()) continue;
    done.push_back(dir);
    std::string real;
    if (lookup(dir, &real) != Kind::directory) continue;
    std::vector<std::string> files = files_in(full, real, "*/pkgIndex.tcl");
    const std::vector<std::string> own = files_in(full, real, "pkgIndex.tcl");
    files.insert(files.end(), own.begin(), own.end());
    for (const std::string &f : files) {
      const std::string file = virtual_of(f);
      if (file.empty()) continue;
      eval_list(indexer, {"apply", "{dir} {source [file join $dir pkgIndex.tcl]}", file.substr(0, file.rfind('/'))});
    }
    const std::vector<std::string> added = eval_list(indexer, {"set", "::auto_path"});
    queue.insert(queue.end(), added.begin(), added.end());
  }
}

// Whether s is a version as Tcl's package takes it: numbers joined by `.`, `a` or `b`.
bool is_version(const std::string &s) {
  bool digit_before = false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      digit_before = true;
    } else if ((c == '.' || c == 'a' || c == 'b') && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

// The package and version of Tcl module `file` in module directory `top` (virtual paths), as
// Tcl's module search names them: top/a/b-1.2.tm is package a::b 1.2. False where it is none.
bool module_of(const std::string &top, const std::string &file, std::string *package, std::string *version) {
  std::string name = file.substr(top.size() + 1, file.size() - top.size() - 4);
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/')) name.replace(slash, 1, "::");
  const size_t dash = name.find('-');
  if (dash == std::string::npos || dash == 0 || !is_version(name.substr(dash + 1))) return false;
  *package = name.substr(0, dash);
  *version = name.substr(dash + 1);
  return std::isdigit(static_cast<unsigned char>((*package)[0])) == 0 &&
         std::all_of(package->begin(), package->end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
         });
}

// Tcl's modules in the module directories inside the root, registered as Tcl's module search does.
void add_modules(Tcl_Interp *full, Index *index) {
  for (const std::string &dir : eval_list(full, {"::tcl::tm::path", "list"})) {
    const std::string real = resolved(dir);
    const std::string top = real.empty() ? "" : virtual_of(real);
    if (top.empty()) continue;
    for (const char *pattern : {"*.tm", "*/*.tm", "*/*/*.tm"}) {
      for (const std::string &f : files_in(full, real, pattern)) {
        const std::string file = virtual_of(f);
        std::string package;
        std::string version;
        if (file.empty() || !module_of(top, file, &package, &version)) continue;
        index->push_back({package, version,
                          list_text({"package", "provide", package, version}) + ";" +
                              list_text({"source", "-encoding", "utf-8", file})});
      }
    }
  }
}

// What the index files made known in indexer.
void add_registrations(Tcl_Interp *indexer, Index *index) {
  for (const std::string &name : eval_list(indexer, {"package", "names"})) {
    for (const std::string &version : eval_list(indexer, {"package", "versions", name})) {
      Tcl_Obj *words = Tcl_NewStringObj(list_text({"package", "ifneeded", name, version}).c_str(), -1);
      Tcl_IncrRefCount(words);
      if (Tcl_EvalObjEx(indexer, words, TCL_EVAL_GLOBAL) == TCL_OK) index->push_back({name, version, text(Tcl_GetObjResult(indexer))});
      Tcl_DecrRefCount(words);
    }
  }
}

Index build_index() {
  Index index;
  if (roots().scripts.empty()) return index;
  Tcl_Interp *full = Tcl_CreateInterp();
  Tcl_DeleteCommand(full, "load");
  if (Tcl_Init(full) == TCL_OK) add_modules(full, &index);
  Tcl_Interp *indexer = Tcl_CreateSlave(full, "indexer", 1);
  if (indexer != nullptr) {
    fit(indexer);
    eval_list(indexer, {"package", "unknown", ""});  // the index is not there to be asked yet
    run_index_files(full, indexer);
    add_registrations(indexer, &index);
  }
  Tcl_DeleteInterp(full);
  return index;
}

// The process's package index, made once, or null where it cannot be made now. It is made on a
// thread of its own, for the whole process: no row's kill, stack or script state reaches it, so
// that it is complete; the asking row waits for it.
const Index *package_index() {
  static const Index *built = nullptr;
  {
    const std::lock_guard<std::mutex> lock(published);
    if (built != nullptr) return built;
  }
  auto *made = new Index;
  bool done = false;
  try {
    std::thread maker([made, &done] {
      *made = build_index();
      Tcl_FinalizeThread();
      done = true;
    });
    maker.join();
  } catch (const std::system_error &) {
    // No thread to be had (the system's limits): nothing is published, a later call tries again.
  }
  const std::lock_guard<std::mutex> lock(published);
  // cppcheck-suppress knownConditionTrueFalse ; the maker thread sets done
  if (!done || built != nullptr) {
    delete made;
    return built;
  }
  built = made;
  return built;
}

// The interpreter's `package unknown`: makes every package of the index known to Tcl's `package`,
// but for a version the interpreter knows already (as Tcl's own search does, each time).
int package_unknown(ClientData data, Tcl_Interp *interp, int /*objc*/, Tcl_Obj *const /*objv*/[]) {
  const auto *c = static_cast<const Confined *>(data);
  const Index *index = package_index();
  if (index == nullptr) {
    const char *why = "the package index cannot be made now: the server has no thread to spare";
    Tcl_SetObjResult(interp, Tcl_NewStringObj(why, -1));
    return TCL_ERROR;
  }
  for (const Registration &r : *index) {
    Tcl_Obj *name = Tcl_NewStringObj(r.name.c_str(), -1);
    Tcl_Obj *version = Tcl_NewStringObj(r.version.c_str(), -1);
    Tcl_IncrRefCount(name);
    Tcl_IncrRefCount(version);
    const bool known = call(c->package, interp, "package", {Tcl_NewStringObj("ifneeded", -1), name, version}) == TCL_OK &&
                       Tcl_GetCharLength(Tcl_GetObjResult(interp)) > 0;
    if (!known)
      call(c->package, interp, "package",
           {Tcl_NewStringObj("ifneeded", -1), name, version, Tcl_NewStringObj(r.script.c_str(), -1)});
    Tcl_DecrRefCount(name);
    Tcl_DecrRefCount(version);
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

bool is_option(const std::string &word, const char *option) {
  return word.size() >= 2 && word.size() <= std::strlen(option) && std::strncmp(word.c_str(), option, word.size()) == 0;
}

// A locale's name as msgcat takes it: letters, digits and `_ @ -`, at most 64 bytes.
bool is_locale(const std::string &s) {
  return s.size() <= static_cast<size_t>(name_limit) && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '@' || c == '-';
         });
}

// A time zone's name (:Area/City) or a POSIX rule (EST5EDT,M3.2.0/2): at most 64 bytes, parts
// joined by `/`, none empty, `.` or `..`.
bool is_time_zone(const std::string &s) {
  if (s.size() > static_cast<size_t>(name_limit)) return false;
  const std::string rest = !s.empty() && s[0] == ':' ? s.substr(1) : s;
  if (rest.empty()) return s.empty();
  size_t start = 0;
  for (;;) {
    const size_t end = rest.find('/', start);
    const std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == ".." || !std::all_of(part.begin(), part.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("_+-,.:<>", c) != nullptr;
        }))
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

bool is_encoding_name(Tcl_Obj *name) {
  const std::string s = text(name);
  return !s.empty() && s.size() <= static_cast<size_t>(name_limit) && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

int check_clock(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  for (int i = 1; i < objc; i++) {
    int length = 0;
    Tcl_GetStringFromObj(objv[i], &length);
    if (length > clock_word_limit) return refuse(interp, "clock", "a clock word over 1024 bytes");
  }
  for (int i = 1; i + 1 < objc; i++) {
    const std::string word = text(objv[i]);
    const std::string value = text(objv[i + 1]);
    if (is_option(word, "-locale") && !is_locale(value))
      return refuse(interp, "clock", "a clock locale that is not a locale's name");
    if (is_option(word, "-timezone") && !is_time_zone(value))
      return refuse(interp, "clock", "a clock time zone that is not a zone's name or rule");
  }
  return TCL_OK;
}

void confine(Tcl_Interp *full) {
  const Roots &r = roots();
  Tcl_Obj *path = Tcl_NewListObj(0, nullptr);
  if (!r.scripts.empty()) {
    Tcl_ListObjAppendElement(nullptr, path, Tcl_NewStringObj((r.scripts + "/" + r.tail).c_str(), -1));
    Tcl_ListObjAppendElement(nullptr, path, Tcl_NewStringObj(r.packages.c_str(), -1));
  }
  Tcl_SetVar2Ex(full, "auto_path", nullptr, path, TCL_GLOBAL_ONLY);
  for (const std::string &dir : eval_list(full, {"::tcl::tm::path", "list"})) {
    const std::string real = resolved(dir);
    if (real.empty() || virtual_of(real).empty()) eval_list(full, {"::tcl::tm::path", "remove", dir});
  }
}

void fit(Tcl_Interp *interp) {
  auto *c = reinterpret_cast<Confined *>(Tcl_Alloc(sizeof(Confined)));
  Tcl_GetCommandInfo(interp, "::tcl::info::script", &c->info_script);
  Tcl_GetCommandInfo(interp, "::package", &c->package);
  Tcl_SetAssocData(interp, confined_key, free_confined, c);

  Tcl_CreateObjCommand(interp, "::source", source_command, c, nullptr);
  const char *const unknown = "::tcl_udf::package_unknown";
  Tcl_CreateObjCommand(interp, unknown, package_unknown, c, nullptr);
  call(c->package, interp, "package", {Tcl_NewStringObj("unknown", -1), Tcl_NewStringObj(unknown, -1)});

  Tcl_ExposeCommand(interp, "file", "file");
  for (const char *part : {"dirname", "extension", "rootname", "tail"}) {
    auto *real = reinterpret_cast<Tcl_CmdInfo *>(Tcl_Alloc(sizeof(Tcl_CmdInfo)));
    if (!hidden_command(interp, (std::string("tcl:file:") + part).c_str(), real)) {
      Tcl_Free(reinterpret_cast<char *>(real));
      continue;
    }
    Tcl_CreateObjCommand(interp, (std::string("::tcl::file::") + part).c_str(), path_part, real, free_command_info);
  }
  for (const Test &t : tests)
    Tcl_CreateObjCommand(interp, (std::string("::tcl::file::") + t.subcommand).c_str(), virtual_test,
                         const_cast<Test *>(&t), nullptr);

  const Roots &r = roots();
  if (!r.scripts.empty()) {
    Tcl_SetVar2(interp, "tcl_library", nullptr, r.library.c_str(), TCL_GLOBAL_ONLY);
    Tcl_Obj *path = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, path, Tcl_NewStringObj(r.library.c_str(), -1));
    Tcl_ListObjAppendElement(nullptr, path, Tcl_NewStringObj(virtual_root, -1));
    Tcl_SetVar2Ex(interp, "auto_path", nullptr, path, TCL_GLOBAL_ONLY);
  }
  Tcl_ResetResult(interp);
}

}  // namespace trusted_base
