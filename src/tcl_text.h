/* Tcl 8.6 holds text in a form of its own: U+0000 as C0 80 and characters beyond U+FFFF as
 * surrogate pairs (two three-byte sequences). Bytes outside that form mislead it: raw four-byte
 * UTF-8 breaks its in-place case conversion (`string toupper` of an emoji crashes), and at a raw
 * zero byte case conversion and comparisons stop. Its own form of such text is not UTF-8 either.
 * This unit turns SQL bytes into Tcl's form and Tcl's results back into the client's bytes,
 * changing only those forms; every other byte, valid UTF-8 or not, passes as it is. */
#ifndef TCL_UDF_TCL_TEXT_H
#define TCL_UDF_TCL_TEXT_H

#include <tcl.h>

#include <cstddef>

namespace tcl_text {

// Returns the first byte of bytes[0, length) that Tcl must get in its form (a zero byte or the
// first of a four-byte UTF-8 sequence), or nullptr when there is none or the bytes are too many
// for Tcl's form to fit a Tcl string (about INT_MAX / 2); then Tcl takes them as they are.
const char *first_to_convert(const char *bytes, size_t length);

// Appends bytes[0, length) to out in Tcl's form: zero bytes as C0 80 and four-byte UTF-8
// sequences as surrogate pairs. out stays zero-terminated.
void append_for_tcl(const char *bytes, size_t length, Tcl_DString *out);

// Returns a new (unshared) Tcl string value holding bytes[0, length) in Tcl's form.
Tcl_Obj *value(const char *bytes, size_t length);

// A script's result as Tcl holds it: text in Tcl's form, or (for a pure byte array, which has no
// text form: `binary format`, `encoding convertto`) the raw bytes.
struct Result {
  const char *bytes;
  int length;
  bool text;
};

// Returns value's bytes, valid while value is unchanged. May build value's string form, which
// for deeply nested lists recurses: call it where Tcl's stack is.
Result result(Tcl_Obj *value);

// Copies the first `limit` bytes of r as the client gets them to out: text with its surrogate
// pairs as four-byte sequences and C0 80 as a zero byte, raw bytes as they are. Returns the
// number of bytes written; allocates nothing.
size_t to_client(const Result &r, char *out, size_t limit);

}  // namespace tcl_text

#endif
