#include "tcl_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tcl_text {

namespace {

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

// Whether p[0, n) starts with half a character: a surrogate (ED A0-BF xx) that is not the first
// of a pair, as Tcl leaves one where a string index or range splits a pair.
bool lone_surrogate_at(const unsigned char *p, size_t n) {
  return n >= 3 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xBF && (p[2] & 0xC0) == 0x80 && !surrogate_pair_at(p, n);
}

// Returns the length of the run of Tcl-only forms (C0 80, surrogate pairs) at p, taken while the
// bytes they become fit in `room` (and in 32, which one conversion below holds).
size_t tcl_only_run(const unsigned char *p, size_t n, size_t room) {
  if (room > 32) room = 32;
  size_t i = 0;
  for (size_t made = 0; made < room;) {
    if (n - i >= 2 && p[i] == 0xC0 && p[i + 1] == 0x80) {
      i += 2;
      made += 1;
    } else if (made + 4 <= room && surrogate_pair_at(p + i, n - i)) {
      i += 6;
      made += 4;
    } else {
      break;
    }
  }
  return i;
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

// Returns the first byte of bytes[0, length) that Tcl must get in its form (a zero byte or the
// first of a four-byte sequence), or nullptr when there is none.
const char *first_to_convert(const char *bytes, size_t length) {
  if (!needs_tcl_form(bytes, length)) return nullptr;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < length; i++)
    if (p[i] == 0 || four_byte_at(p + i, length - i)) return bytes + i;
  return nullptr;
}

}  // namespace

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

Tcl_Obj *converted_value(const char *bytes, size_t length) {
  Tcl_DString converted;
  Tcl_DStringInit(&converted);
  append_for_tcl(bytes, length, &converted);
  Tcl_Obj *obj = Tcl_NewStringObj(Tcl_DStringValue(&converted), Tcl_DStringLength(&converted));
  Tcl_DStringFree(&converted);
  return obj;
}

size_t converted_to_client(const Result &r, char *out, size_t limit) {
  const auto n = static_cast<size_t>(r.length);
  const auto *p = reinterpret_cast<const unsigned char *>(r.bytes);
  size_t i = 0;
  size_t o = 0;
  while (i < n && o < limit) {
    // The client gets UTF-8: half a character becomes U+FFFD, and a character that the limit
    // would cut is left out whole; each whole or not at all.
    if (lone_surrogate_at(p + i, n - i)) {
      static constexpr char replacement[] = {'\xEF', '\xBF', '\xBD'};  // U+FFFD
      if (limit - o < sizeof replacement) break;
      std::memcpy(out + o, replacement, sizeof replacement);
      o += sizeof replacement;
      i += 3;
      continue;
    }
    if (surrogate_pair_at(p + i, n - i) && limit - o < 4) break;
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

void message_to_client(const char *text, char *out, size_t size) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  const size_t n = std::strlen(text);
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    unsigned long code = 0;
    size_t taken = 0;
    if (p[i] == 0xC0 && i + 1 < n && p[i + 1] == 0x80) {
      taken = 2;
    } else if (surrogate_pair_at(p + i, n - i)) {
      const unsigned long high = ((p[i] & 0x0FUL) << 12) | ((p[i + 1] & 0x3FUL) << 6) | (p[i + 2] & 0x3FUL);
      const unsigned long low = ((p[i + 3] & 0x0FUL) << 12) | ((p[i + 4] & 0x3FUL) << 6) | (p[i + 5] & 0x3FUL);
      code = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
      taken = 6;
    } else if (four_byte_at(p + i, n - i)) {
      code = ((p[i] & 0x07UL) << 18) | ((p[i + 1] & 0x3FUL) << 12) | ((p[i + 2] & 0x3FUL) << 6) | (p[i + 3] & 0x3FUL);
      taken = 4;
    }
    if (taken == 0) {
      if (o + 1 >= size) break;
      out[o++] = text[i++];
      continue;
    }
    char escape[16];
    const int length = code == 0 ? std::snprintf(escape, sizeof escape, "\\u0000")
                                 : std::snprintf(escape, sizeof escape, "\\U%08lX", code);
    if (o + static_cast<size_t>(length) >= size) break;
    std::memcpy(out + o, escape, static_cast<size_t>(length));
    o += static_cast<size_t>(length);
    i += taken;
  }
  out[o] = 0;
}

}  // namespace tcl_text
