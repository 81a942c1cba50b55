#include "tcl_text.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace tcl_text {

namespace {

constexpr uint64_t ones = 0x0101010101010101;
constexpr uint64_t high_bits = 0x8080808080808080;

// Tcl's form takes up to twice the bytes, and a Tcl string holds at most INT_MAX: longer values
// (which the server's packet limit keeps out) go to Tcl as they are.
constexpr size_t most_to_convert = (INT_MAX - 16) / 2;

// Returns Tcl's utf-8 encoding, looked up once. Tcl's conversions do the changing: the scans
// here only pick the spans they are given, since Tcl would also rewrite every invalid byte.
Tcl_Encoding utf8() {
  static const Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, "utf-8");
  return encoding;
}

// Whether p[0, n) starts with a complete four-byte UTF-8 sequence (U+10000 to U+10FFFF).
bool four_byte_at(const unsigned char *p, size_t n) {
  if (n < 4 || p[0] < 0xF0 || p[0] > 0xF4) return false;
  const unsigned char low = p[0] == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = p[0] == 0xF4 ? 0x8F : 0xBF;
  return p[1] >= low && p[1] <= high && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80;
}

// Whether p[0, n) starts with a surrogate pair as Tcl writes it: ED A0-AF xx, then ED B0-BF xx.
bool surrogate_pair_at(const unsigned char *p, size_t n) {
  return n >= 6 && p[0] == 0xED && (p[1] & 0xF0) == 0xA0 && (p[2] & 0xC0) == 0x80 && p[3] == 0xED &&
         (p[4] & 0xF0) == 0xB0 && (p[5] & 0xC0) == 0x80;
}

// Returns the length of the run of Tcl-only forms (C0 80, surrogate pairs) at p, taken while the
// bytes they become stay under `room` (and under 32, which one conversion below holds).
size_t tcl_only_run(const unsigned char *p, size_t n, size_t room) {
  if (room > 32) room = 32;
  size_t i = 0;
  for (size_t made = 0; made < room;) {
    if (n - i >= 2 && p[i] == 0xC0 && p[i + 1] == 0x80) {
      i += 2;
      made += 1;
    } else if (surrogate_pair_at(p + i, n - i)) {
      i += 6;
      made += 4;
    } else {
      break;
    }
  }
  return i;
}

uint64_t word_at(const char *p) {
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
uint64_t zero_bytes(uint64_t w) { return (w - ones) & ~w & high_bits; }

// Whether bytes[0, n) hold a zero byte or a byte of F0 or above, the first of every four-byte
// sequence; false for more than most_to_convert bytes.
bool has_byte_to_convert(const char *bytes, size_t n) {
  if (n > most_to_convert) return false;
  // ASCII without zero bytes passes on the cheap first test: bit 7 is set in w - 1 or in w
  // only where a byte is zero or 80 and above.
  if (!any_word(bytes, n, [](uint64_t w) { return ((w - ones) | w) & high_bits; })) return false;
  return any_word(bytes, n, [](uint64_t w) {
           // Bit 7 of a byte survives the ands only where its four top bits are all set.
           return (w & (w << 1) & (w << 2) & (w << 3) & high_bits) | zero_bytes(w);
         });
}

// Whether bytes[0, n) hold a C0 or an ED byte, the first of every Tcl-only form.
bool has_tcl_only_lead(const char *bytes, size_t n) {
  // Text without a byte of C0 or above passes on the cheap first test.
  if (!any_word(bytes, n, [](uint64_t w) { return w & (w << 1) & high_bits; })) return false;
  return any_word(bytes, n, [](uint64_t w) {
           return zero_bytes(w ^ (ones * 0xC0)) | zero_bytes(w ^ (ones * 0xED));
         });
}

// Appends run[0, length), a run of zero bytes and four-byte sequences, to out in Tcl's form.
void append_converted(const char *run, int length, Tcl_DString *out) {
  const int at = Tcl_DStringLength(out);
  // At most two bytes for every one, and the room Tcl keeps free for its widest character and a zero.
  const int room = 2 * length + TCL_UTF_MAX + 1;
  Tcl_DStringSetLength(out, at + room);
  int read = 0;
  int wrote = 0;
  Tcl_ExternalToUtf(nullptr, utf8(), run, length, 0, nullptr, Tcl_DStringValue(out) + at, room, &read, &wrote,
                    nullptr);
  Tcl_DStringSetLength(out, at + wrote);
  // Whatever Tcl might leave unread goes as it is.
  Tcl_DStringAppend(out, run + read, length - read);
}

// Returns the length of the run of zero bytes and four-byte sequences at p[0, n).
size_t run_to_convert(const unsigned char *p, size_t n) {
  size_t i = 0;
  for (;;) {
    if (i < n && p[i] == 0)
      i += 1;
    else if (four_byte_at(p + i, n - i))
      i += 4;
    else
      return i;
  }
}

}  // namespace

const char *first_to_convert(const char *bytes, size_t length) {
  if (!has_byte_to_convert(bytes, length)) return nullptr;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < length; i++)
    if (p[i] == 0 || four_byte_at(p + i, length - i)) return bytes + i;
  return nullptr;
}

void append_for_tcl(const char *bytes, size_t length, Tcl_DString *out) {
  const char *const end = bytes + length;
  while (bytes < end) {
    const char *run = first_to_convert(bytes, static_cast<size_t>(end - bytes));
    if (run == nullptr) run = end;
    Tcl_DStringAppend(out, bytes, static_cast<int>(run - bytes));
    const size_t run_length =
        run_to_convert(reinterpret_cast<const unsigned char *>(run), static_cast<size_t>(end - run));
    if (run_length > 0) append_converted(run, static_cast<int>(run_length), out);
    bytes = run + run_length;
  }
}

Tcl_Obj *value(const char *bytes, size_t length) {
  if (!has_byte_to_convert(bytes, length)) return Tcl_NewStringObj(bytes, static_cast<int>(length));
  Tcl_DString converted;
  Tcl_DStringInit(&converted);
  append_for_tcl(bytes, length, &converted);
  Tcl_Obj *obj = Tcl_NewStringObj(Tcl_DStringValue(&converted), Tcl_DStringLength(&converted));
  Tcl_DStringFree(&converted);
  return obj;
}

Result result(Tcl_Obj *value) {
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

size_t to_client(const Result &r, char *out, size_t limit) {
  const auto n = static_cast<size_t>(r.length);
  const size_t head = n < limit ? n : limit;
  // Every other byte goes one for one, so without a form starting in the first `limit` bytes
  // those are what the client gets.
  if (!r.text || !has_tcl_only_lead(r.bytes, head)) {
    std::memcpy(out, r.bytes, head);
    return head;
  }
  const auto *p = reinterpret_cast<const unsigned char *>(r.bytes);
  size_t i = 0;
  size_t o = 0;
  while (i < n && o < limit) {
    const size_t run = tcl_only_run(p + i, n - i, limit - o);
    char converted[64];
    int read = 0;
    int wrote = 0;
    // Tcl's utf-8 encoding joins the pairs and turns C0 80 into a zero byte; it runs no script.
    if (run > 0)
      Tcl_UtfToExternal(nullptr, utf8(), r.bytes + i, static_cast<int>(run), 0, nullptr, converted,
                        sizeof converted, &read, &wrote, nullptr);
    if (read == 0) {
      out[o++] = r.bytes[i++];
      continue;
    }
    const size_t take = static_cast<size_t>(wrote) < limit - o ? static_cast<size_t>(wrote) : limit - o;
    std::memcpy(out + o, converted, take);
    o += take;
    i += static_cast<size_t>(read);
  }
  return o;
}

}  // namespace tcl_text
