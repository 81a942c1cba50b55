#include "zlib_guard.h"

#include <climits>

namespace zlib_guard {
namespace {

// zlib's subcommands in Tcl's own table, so that a prefix picks the same one.
const char *const subcommands[] = {"adler32", "compress", "crc32", "decompress", "deflate", "gunzip",
                                   "gzip",    "inflate",  "push",  "stream",     nullptr};
const int decompress = 3, gunzip = 5, inflate = 7;

const char *const too_large = "the data decompresses to more than a Tcl value can hold";

struct Real {
  Tcl_ObjCmdProc *proc;
  ClientData data;
};

// Returns whether data, in format, decompresses to so much that Tcl_ZlibInflate's buffer (an int
// that grows by five times the input left, at least 1000 bytes) could pass INT_MAX. Corrupt or
// short data counts as small: the command itself then reports it.
bool decompresses_too_large(Tcl_Obj *data, int format) {
  int in = 0;
  Tcl_GetByteArrayFromObj(data, &in);
  const long long bound = static_cast<long long>(INT_MAX) - 5LL * in - 1000;
  Tcl_ZlibStream stream = nullptr;
  if (Tcl_ZlibStreamInit(nullptr, TCL_ZLIB_STREAM_INFLATE, format, 0, nullptr, &stream) != TCL_OK) return false;
  bool large = bound < 0;
  if (!large && Tcl_ZlibStreamPut(stream, data, TCL_ZLIB_FINALIZE) == TCL_OK) {
    Tcl_Obj *chunk = Tcl_NewObj();
    Tcl_IncrRefCount(chunk);
    long long out = 0;
    while (!large && Tcl_ZlibStreamEof(stream) == 0) {
      Tcl_SetByteArrayLength(chunk, 0);
      if (Tcl_ZlibStreamGet(stream, chunk, 1 << 24) != TCL_OK) break;
      int got = 0;
      Tcl_GetByteArrayFromObj(chunk, &got);
      if (got == 0) break;
      out += got;
      large = out > bound;
    }
    Tcl_DecrRefCount(chunk);
  }
  Tcl_ZlibStreamClose(stream);
  return large;
}

int guarded_zlib(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *real = static_cast<const Real *>(data);
  int which = -1;
  if (objc >= 3 && Tcl_GetIndexFromObj(nullptr, objv[1], subcommands, "option", 0, &which) == TCL_OK) {
    const int format = which == inflate      ? TCL_ZLIB_FORMAT_RAW
                       : which == decompress ? TCL_ZLIB_FORMAT_ZLIB
                       : which == gunzip     ? TCL_ZLIB_FORMAT_GZIP
                                             : 0;
    if (format != 0 && decompresses_too_large(objv[2], format)) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj(too_large, -1));
      Tcl_SetErrorCode(interp, "TCL", "UDF", "ZLIB", nullptr);
      return TCL_ERROR;
    }
  }
  return real->proc(real->data, interp, objc, objv);
}

void free_real(ClientData data) { Tcl_Free(static_cast<char *>(data)); }

}  // namespace

void fit(Tcl_Interp *interp) {
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp, "::zlib", &info) == 0 || info.objProc == nullptr) return;
  auto *real = reinterpret_cast<Real *>(Tcl_Alloc(sizeof(Real)));
  *real = Real{info.objProc, info.objClientData};
  Tcl_CreateObjCommand(interp, "::zlib", guarded_zlib, real, free_real);
}

}  // namespace zlib_guard
