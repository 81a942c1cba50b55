/* Tcl 8.6 holds text in a form of its own: U+0000 as C0 80 and characters beyond U+FFFF as
 * surrogate pairs (two three-byte sequences). Bytes outside that form mislead it: raw four-byte
 * UTF-8 breaks its in-place case conversion (`string toupper` of an emoji crashes), and at a raw
 * zero byte case conversion and comparisons stop. Its own form of such text is not UTF-8 either.
 * This unit turns SQL bytes into Tcl's form and Tcl's results back into the client's bytes,
 * changing only those forms; every other byte, valid UTF-8 or not, passes as it is.
 *
 * The scans that find whether a value needs any of that run on every value of every row, so
 * they are here, inline: out of line, their code alone costs a row more than their work. */
#ifndef TCL_UDF_TCL_TEXT_H
#define TCL_UDF_TCL_TEXT_H

#include <tcl.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tcl_text {

constexpr uint64_t ones = 0x0101010101010101;
constexpr uint64_t high_bits = 0x8080808080808080;

// Tcl's form takes up to twice the bytes, and the Tcl_DString that holds it doubles its room, an
// int, as it grows: longer values (over 500 MB, which few servers' packet limits let through) go
// to Tcl as they are.
constexpr size_t most_to_convert = INT_MAX / 4 - 16;

inline uint64_t word_at(const char *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether bits(w) is not zero for one of the eight-byte words w that cover bytes[0, n): the last
// one may overlap the one before it, and below eight bytes the one word is padded with 01 bytes.
// bits must look at each byte on its own and give nothing for a 01 byte.
template <typename Bits>
bool any_word(const char *bytes, size_t n, Bits bits) {
  if (n < 8) {
    uint64_t w = ones;
    for (size_t i = 0; i < n; i++) w ^= uint64_t{static_cast<unsigned char>(bytes[i] ^ 1)} << (8 * i);
    return bits(w) != 0;
  }
  for (size_t i = 0; i + 8 < n; i += 8)
    if (bits(word_at(bytes + i)) != 0) return true;
  return bits(word_at(bytes + n - 8)) != 0;
}

// Returns w with bit 7 set in each of its zero bytes (and maybe in 01 bytes past the first zero
// byte), the rest clear: not zero exactly when w holds a zero byte.
inline uint64_t zero_bytes(uint64_t w) { return (w - ones) & ~w & high_bits; }

// Whether Tcl must get bytes[0, length) in its form: whether they hold a zero byte or a byte of
// F0 or above (the first of every four-byte sequence); false for more than most_to_convert.
inline bool needs_tcl_form(const char *bytes, size_t length) {
  if (length > most_to_convert) return false;
  // ASCII without zero bytes passes on the cheap first test: bit 7 is set in w - 1 or in w
  // only where a byte is zero or 80 and above.
  if (!any_word(bytes, length, [](uint64_t w) { return ((w - ones) | w) & high_bits; })) return false;
  return any_word(bytes, length, [](uint64_t w) {
    // Bit 7 of a byte survives the ands only where its four top bits are all set.
    return (w & (w << 1) & (w << 2) & (w << 3) & high_bits) | zero_bytes(w);
  });
}

// Appends bytes[0, length) to out in Tcl's form: zero bytes as C0 80 and four-byte UTF-8
// sequences as surrogate pairs. out stays zero-terminated.
void append_for_tcl(const char *bytes, size_t length, Tcl_DString *out);

// Returns a new (unshared) Tcl string value holding bytes[0, length) in Tcl's form. length is at
// most INT_MAX (TCL refuses longer arguments).
Tcl_Obj *converted_value(const char *bytes, size_t length);
inline Tcl_Obj *value(const char *bytes, size_t length) {
  if (!needs_tcl_form(bytes, length)) return Tcl_NewStringObj(bytes, static_cast<int>(length));
  return converted_value(bytes, length);
}

// A script's result as Tcl holds it: text in Tcl's form, or (for a pure byte array, which has no
// text form: `binary format`, `encoding convertto`) the raw bytes.
struct Result {
  const char *bytes;
  int length;
  bool text;
};

// Returns value's bytes, valid while value is unchanged. May build value's string form, which
// for deeply nested lists recurses: call it where Tcl's stack is.
inline Result result(Tcl_Obj *value) {
  static const Tcl_ObjType *const byte_array = Tcl_GetObjType("bytearray");
  int length = 0;
  if (value->typePtr == byte_array && value->bytes == nullptr) {
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(value, &length);
    return {reinterpret_cast<const char *>(bytes), length, false};
  }
  // Tcl's own byte count, not strlen: text may hold zero bytes.
  const char *bytes = Tcl_GetStringFromObj(value, &length);
  return {bytes, length, true};
}

// Whether text[0, length) may hold a form of Tcl's own (C0 80, a surrogate pair): whether it
// holds a C0 or an ED byte.
inline bool may_hold_tcl_form(const char *text, size_t length) {
  // Text without a byte of C0 or above passes on the cheap first test.
  if (!any_word(text, length, [](uint64_t w) { return w & (w << 1) & high_bits; })) return false;
  return any_word(text, length,
                  [](uint64_t w) { return zero_bytes(w ^ (ones * 0xC0)) | zero_bytes(w ^ (ones * 0xED)); });
}

// Copies the first `limit` bytes of r as the client gets them to out: text with its surrogate
// pairs as four-byte sequences (one that `limit` would cut left out), a lone surrogate (half a
// character) as U+FFFD and C0 80 as a zero byte, raw bytes as they are. Returns the number of
// bytes written, at most r.length; allocates nothing.
size_t converted_to_client(const Result &r, char *out, size_t limit);
inline size_t to_client(const Result &r, char *out, size_t limit) {
  const size_t head = static_cast<size_t>(r.length) < limit ? static_cast<size_t>(r.length) : limit;
  // Every other byte goes one for one, so without a form starting in the first `limit` bytes
  // those are what the client gets.
  if (r.text && may_hold_tcl_form(r.bytes, head)) return converted_to_client(r, out, limit);
  std::memcpy(out, r.bytes, head);
  return head;
}

// Copies text (zero-terminated, in Tcl's form) to out, in at most size - 1 bytes and a zero, as
// the servers can show it in an error message: their messages are utf8mb3, which has neither a
// zero byte (it would end the message) nor four-byte characters. So U+0000 becomes \u0000 and a
// character beyond U+FFFF (a surrogate pair, or four UTF-8 bytes) \U and its eight hex digits,
// as Tcl writes them; every other byte goes as it is. Allocates nothing.
void message_to_client(const char *text, char *out, size_t size);

}  // namespace tcl_text

#endif
