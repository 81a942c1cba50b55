#include "bounded_commands.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace bounded_commands {
namespace {

// The command's own procedures, kept for ours to call, and freed with the command.
void free_real(ClientData data) {
  auto *real = static_cast<Tcl_CmdInfo *>(data);
  if (real->deleteProc != nullptr) real->deleteProc(real->deleteData);
  delete real;
}

int call_real(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const auto *real = static_cast<const Tcl_CmdInfo *>(data);
  return real->objProc(real->objClientData, interp, objc, objv);
}

// Puts proc in front of interp's command `name`, keeping the command itself, and so the way Tcl
// compiles it.
void interpose(Tcl_Interp *interp, const char *name, Tcl_ObjCmdProc *proc) {
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp, name, &info) == 0) return;
  auto *real = new Tcl_CmdInfo(info);
  info.objProc = proc;
  info.objClientData = real;
  info.deleteProc = free_real;
  info.deleteData = real;
  Tcl_SetCommandInfo(interp, name, &info);
}

// The widest field and the longest precision `format` makes here: at about 15 and 25 ms per
// million characters on this machine, within a second or so. A single C call that no look can
// interrupt runs on after a kill; `format %2100000000s x` would run for half a minute.
constexpr long long format_field_limit = 50000000;

// Reads one width or precision at c (digits, or `*`, which takes args[next]), moving c and next
// past it. Returns 1 where it is over the limit, -1 where Tcl would refuse the `*`, else 0.
int read_field(const char *&c, int &next, int argc, Tcl_Obj *const args[]) {
  if (*c == '*') {
    c++;
    int value = 0;
    if (next < 0 || next >= argc || Tcl_GetIntFromObj(nullptr, args[next++], &value) != TCL_OK) return -1;
    return std::llabs(static_cast<long long>(value)) > format_field_limit ? 1 : 0;
  }
  long long value = 0;
  for (; *c >= '0' && *c <= '9'; c++) value = std::min(value * 10 + (*c - '0'), format_field_limit + 1);
  return value > format_field_limit ? 1 : 0;
}

// Moves c past an XPG position `n$`, which chooses argument n.
void read_position(const char *&c, int &next) {
  const char *digits = c;
  while (*c >= '0' && *c <= '9') c++;
  if (*c == '$' && c != digits) {
    next = static_cast<int>(std::min(std::strtol(digits, nullptr, 10), 1L << 30)) - 1;
    c++;
  } else {
    c = digits;
  }
}

// Whether a field width or precision of format string `pattern` with arguments `args` is over the
// limit, by Tcl's rules (tclStringObj.c). What Tcl would refuse passes, for Tcl to report.
bool format_too_wide(const char *pattern, int argc, Tcl_Obj *const args[]) {
  int next = 0;
  for (const char *c = std::strchr(pattern, '%'); c != nullptr; c = std::strchr(c, '%')) {
    c++;
    if (*c == '%') {
      c++;
      continue;
    }
    read_position(c, next);
    c += std::strspn(c, "-#0 +");
    int over = read_field(c, next, argc, args);
    if (over == 0 && *c == '.') over = read_field(++c, next, argc, args);
    if (over != 0) return over > 0;
    if (*c == 0) break;
    next++;  // the value converted
    c++;
  }
  return false;
}

// `format`, refusing fields whose filling alone would run for seconds.
int format_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc >= 2 && format_too_wide(Tcl_GetString(objv[1]), objc - 2, objv + 2)) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("format: a field width or precision over %lld is not allowed here: "
                                           "filling it would run for seconds that a kill cannot interrupt",
                                           format_field_limit));
    Tcl_SetErrorCode(interp, "TCL", "UDF", "FORMAT", nullptr);
    return TCL_ERROR;
  }
  return call_real(data, interp, objc, objv);
}

// Bytes per value of a `binary format` type that takes numbers, or 0 for one that does not.
int number_size(char type) {
  switch (type) {
    case 'c':
      return 1;
    case 's': case 'S': case 't':
      return 2;
    case 'i': case 'I': case 'n': case 'f': case 'r': case 'R':
      return 4;
    case 'w': case 'W': case 'm': case 'd': case 'q': case 'Q':
      return 8;
    default:
      return 0;
  }
}

// One field of a `binary format` pattern: its type and count (`*`, digits or none, one).
struct Field {
  char type;
  bool all;
  bool given;
  long long count;
};

// Reads the field at c, moving c past it.
Field read_field_spec(const char *&c) {
  Field f{*c, false, false, 1};
  c++;
  f.all = *c == '*';
  f.given = std::isdigit(static_cast<unsigned char>(*c)) != 0;
  if (f.all) {
    c++;
  } else if (f.given) {
    char *end = nullptr;
    f.count = std::strtoll(c, &end, 10);  // saturates, far past INT_MAX
    c = end;
  }
  return f;
}

// The bytes that field f makes of its argument, or -1 where Tcl refuses it.
long long field_bytes(const Field &f, Tcl_Obj *arg) {
  int n = 0;
  const bool bytes = f.type == 'a' || f.type == 'A';
  if (std::strchr("aAbBhH", f.type) != nullptr) {
    if (f.all && bytes) Tcl_GetByteArrayFromObj(arg, &n);
    if (f.all && !bytes) Tcl_GetStringFromObj(arg, &n);
    const long long count = f.all ? n : f.count;
    return bytes ? count : f.type == 'b' || f.type == 'B' ? (count + 7) / 8 : (count + 1) / 2;
  }
  // With a count, the argument is a list of at least that many numbers.
  if ((f.all || f.given) && Tcl_ListObjLength(nullptr, arg, &n) != TCL_OK) return -1;
  if (f.given && f.count > n) return -1;
  return (f.all ? n : f.count) * number_size(f.type);
}

// Where field f leaves the write position (offset, in a result of length bytes so far), taking
// its argument from args[*next]; -1 where Tcl refuses the field.
long long after_field(const Field &f, long long offset, long long length, int argc, Tcl_Obj *const args[], int *next) {
  if (std::strchr("aAbBhH", f.type) != nullptr || number_size(f.type) != 0) {
    if (*next >= argc) return -1;
    const long long bytes = field_bytes(f, args[(*next)++]);
    return bytes < 0 ? -1 : offset + bytes;
  }
  if (f.type == 'x' && !f.all) return offset + f.count;
  if (f.type == 'X') return f.all ? 0 : std::max(0LL, offset - f.count);
  if (f.type == '@' && (f.all || f.given)) return f.all ? length : f.count;
  return -1;
}

// Whether `binary format pattern args...` makes more than INT_MAX bytes, which Tcl counts in an
// int: past it Tcl returns an empty string. What Tcl would refuse passes, for Tcl to report.
bool binary_too_long(const char *pattern, int argc, Tcl_Obj *const args[]) {
  long long offset = 0;
  long long length = 0;
  int next = 0;
  for (const char *c = pattern; *c != 0;) {
    if (std::isspace(static_cast<unsigned char>(*c)) != 0) {
      c++;
      continue;
    }
    const Field f = read_field_spec(c);
    if (f.count > INT_MAX) return true;
    offset = after_field(f, offset, length, argc, args, &next);
    if (offset < 0) return false;
    length = std::max(length, offset);
    if (length > INT_MAX) return true;
  }
  return false;
}

// `binary format`, refusing results that Tcl cannot count.
int binary_format_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc >= 2 && binary_too_long(Tcl_GetString(objv[1]), objc - 2, objv + 2)) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("binary format: a result over %d bytes is not allowed here: Tcl cannot "
                                           "count it, and would return it empty",
                                           INT_MAX));
    Tcl_SetErrorCode(interp, "TCL", "UDF", "BINARY", nullptr);
    return TCL_ERROR;
  }
  return call_real(data, interp, objc, objv);
}

// Tcl's split reads all its split characters again for each character of the string, inline for
// ASCII ones: `split [string repeat b 3000000] [string repeat a 30000]` runs for minutes. Split
// characters of more bytes than this are reshaped; fewer cost at most this many steps a character.
constexpr int split_chars_kept = 128;

static_assert(sizeof(Tcl_UniChar) == 2, "Tcl_UtfToUniChar reads characters past U+FFFF as two surrogates");

// Appends unit in the form that Tcl_UtfToUniChar reads back as unit, whatever comes before or after.
void append_unit(std::string &out, unsigned unit) {
  if (unit != 0 && unit < 0x80) {
    out += static_cast<char>(unit);
  } else if (unit < 0x800) {
    out += static_cast<char>(0xC0 | unit >> 6);
    out += static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | unit >> 12);
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  }
}

// Split characters, each once, with which Tcl's split gives the same list as with `chars` (length
// bytes, more than one). Tcl compares each character of the string with each split character, as
// Tcl_UtfToUniChar reads them one after the other, and the result depends only on whether one is
// equal. One reading depends on the one before (the character Tcl last compared, for the first):
// three trail bytes are the low surrogate after a high one, else three characters. Those are kept
// as they are where they come first; the character read last stays last, as Tcl's state when
// nothing was equal; two bytes at least, since Tcl reads a single byte another way.
Tcl_Obj *distinct_split_chars(Tcl_Interp *interp, const char *chars, int length) {
  auto trail = [chars](int i) { return (static_cast<unsigned char>(chars[i]) & 0xC0) == 0x80; };
  std::string out;
  int at = 0;
  if (trail(0) && trail(1) && trail(2)) {
    out.assign(chars, 3);
    at = 3;
  }
  std::vector<bool> seen(1U << 16);
  std::vector<Tcl_UniChar> units;
  Tcl_UniChar unit = 0;
  // chars may be 2 GB: Tcl's limit check (the kill's) between pieces, with its error.
  constexpr int checked_every = 1 << 20;
  int next_check = checked_every;
  while (at < length) {
    if (at >= next_check) {
      next_check = at + checked_every;
      if (Tcl_LimitReady(interp) != 0 && Tcl_LimitCheck(interp) != TCL_OK) return nullptr;
    }
    at += Tcl_UtfToUniChar(chars + at, &unit);
    if (!seen[unit]) {
      seen[unit] = true;
      units.push_back(unit);
    }
  }
  for (const Tcl_UniChar u : units)
    if (u != unit) append_unit(out, u);
  append_unit(out, unit);
  if (out.size() == 1) append_unit(out, unit);
  return Tcl_NewStringObj(out.data(), static_cast<int>(out.size()));
}

// Even on 128 distinct split characters Tcl's split of a long string takes 4.7 s per 100 MB, and on
// one, into many elements, 1 s per 100 MB. A string longer than this many bytes is split a piece at
// a time, with a look at the statement's kill state (Tcl's limit check) between pieces. Each piece
// ends before an ASCII byte, which Tcl reads as that character wherever it stands and after which
// its reading starts afresh: where that is a split character, it is dropped and parts the pieces'
// elements; where not, the element at the end of one piece goes on at the start of the next (but
// for a split into characters, on no split characters). An empty piece gives its one empty element.
constexpr int split_piece = 1 << 18;

// Appends the piece's list to list, the piece's first element onto list's last where joined.
int append_piece(Tcl_Interp *interp, Tcl_Obj *list, Tcl_Obj *piece, bool joined) {
  int count = 0;
  Tcl_Obj **elements = nullptr;
  if (Tcl_ListObjGetElements(interp, piece, &count, &elements) != TCL_OK) return TCL_ERROR;
  int length = 0;
  Tcl_ListObjLength(nullptr, list, &length);
  if (!joined || count == 0 || length == 0) return Tcl_ListObjReplace(interp, list, length, 0, count, elements);
  Tcl_Obj *last = nullptr;
  Tcl_ListObjIndex(nullptr, list, length - 1, &last);
  Tcl_Obj *whole = Tcl_DuplicateObj(last);
  Tcl_AppendObjToObj(whole, elements[0]);
  if (Tcl_ListObjReplace(interp, list, length - 1, 1, 1, &whole) != TCL_OK) return TCL_ERROR;
  return Tcl_ListObjReplace(interp, list, length, 0, count - 1, elements + 1);
}

// Tcl's split of string (length bytes) on split_chars, whose ASCII characters are in `parts`, a
// piece at a time. Results: TCL_OK with the list in interp's result, or the error of Tcl's split
// or of a limit reached between pieces.
int split_in_pieces(ClientData data, Tcl_Interp *interp, Tcl_Obj *name, const char *string, int length,
                    Tcl_Obj *split_chars, const bool (&parts)[128]) {
  int split_chars_length = 0;
  Tcl_GetStringFromObj(split_chars, &split_chars_length);
  Tcl_Obj *list = Tcl_NewObj();
  Tcl_IncrRefCount(list);
  int code = TCL_OK;
  bool joined = false;  // the piece's first element goes on from the last one's
  for (int start = 0; code == TCL_OK;) {
    int end = static_cast<int>(std::min(static_cast<long long>(start) + split_piece, static_cast<long long>(length)));
    while (end < length && (static_cast<unsigned char>(string[end]) >= 0x80 || string[end] == 0)) end++;
    Tcl_Obj *words[] = {name, Tcl_NewStringObj(string + start, end - start), split_chars};
    Tcl_IncrRefCount(words[1]);
    if (end == start) {
      code = Tcl_ListObjAppendElement(interp, list, Tcl_NewObj());
    } else if ((code = call_real(data, interp, 3, words)) == TCL_OK) {
      code = append_piece(interp, list, Tcl_GetObjResult(interp), joined);
    }
    Tcl_DecrRefCount(words[1]);
    if (end >= length) break;
    const bool parting = parts[static_cast<unsigned char>(string[end])];
    joined = !parting && split_chars_length > 0;
    start = parting ? end + 1 : end;
    if (code == TCL_OK && Tcl_LimitReady(interp) != 0) code = Tcl_LimitCheck(interp);
  }
  if (code == TCL_OK) Tcl_SetObjResult(interp, list);
  Tcl_DecrRefCount(list);
  return code;
}

// `split`, on many split characters with each distinct one once, and of long strings a piece at a
// time.
int split_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) return call_real(data, interp, objc, objv);
  int length = 0;
  const char *chars = Tcl_GetStringFromObj(objv[2], &length);
  // Tcl's split on the one byte of a raw NUL (which `encoding convertfrom identity` can make)
  // builds its last element of a length of -1 and corrupts the thread's heap; its own form of
  // U+0000 splits on the same character.
  Tcl_Obj *split_chars = objv[2];
  if (length > split_chars_kept) {
    split_chars = distinct_split_chars(interp, chars, length);
    if (split_chars == nullptr) return TCL_ERROR;
  } else if (length == 1 && chars[0] == 0) {
    split_chars = Tcl_NewStringObj("\xC0\x80", 2);
  }
  Tcl_IncrRefCount(split_chars);
  int string_length = 0;
  const char *string = Tcl_GetStringFromObj(objv[1], &string_length);
  // Tcl reads its first split character afresh in each piece: not where that is a trail byte, which
  // it may read as the second half of the last one it read before. On one byte it splits only up
  // to a raw NUL, if the string holds one.
  chars = Tcl_GetStringFromObj(split_chars, &length);
  const bool in_pieces = string_length > split_piece && (static_cast<unsigned char>(chars[0]) & 0xC0) != 0x80 &&
                         (length != 1 || std::memchr(string, 0, static_cast<size_t>(string_length)) == nullptr);
  bool parts[128] = {};
  for (int i = 0; in_pieces && i < length; i++) {
    const auto byte = static_cast<unsigned char>(chars[i]);
    if (byte < 0x80) parts[byte] = true;
  }
  int code = TCL_OK;
  if (in_pieces) {
    code = split_in_pieces(data, interp, objv[0], string, string_length, split_chars, parts);
  } else {
    Tcl_Obj *words[] = {objv[0], objv[1], split_chars};
    code = call_real(data, interp, 3, words);
  }
  Tcl_DecrRefCount(split_chars);
  return code;
}

// Tcl's `string map` of more than one pair tries each pair at each character of the string, in a
// loop of its own: 2,000,000,000 tries take about 1.1 s here (1.4 s on characters past ASCII),
// with -nocase, which lowers each character once a pair, 3.3 s. Past this many (a third with
// -nocase) it is refused.
constexpr long long map_tries_limit = 2000000000;
constexpr int nocase_weight = 3;

struct MapSize {
  long long pairs = 0;
  long long characters = 0;
  int weight = 1;
};

// The size of `string map ?-nocase? map string` (objv) where it may be over the limit: pairs 0
// where Tcl takes its loop of one pair, refuses the words, or where the string's bytes show that it
// is under. May make the map a list, as Tcl does, and count the string's characters.
MapSize map_size(int objc, Tcl_Obj *const objv[]) {
  MapSize size;
  if (objc != 3 && objc != 4) return size;
  if (objc == 4) {
    int length = 0;
    const char *option = Tcl_GetStringFromObj(objv[1], &length);
    if (length < 2 || std::strncmp(option, "-nocase", static_cast<size_t>(length)) != 0) return size;
    size.weight = nocase_weight;
  }
  Tcl_Obj *map = objv[objc - 2];
  Tcl_Obj *string = objv[objc - 1];
  static const Tcl_ObjType *const dict_type = Tcl_GetObjType("dict");
  int elements = 0;
  if (map->typePtr == dict_type && map->bytes == nullptr) {
    Tcl_DictObjSize(nullptr, map, &elements);
    elements *= 2;
  } else if (Tcl_ListObjLength(nullptr, map, &elements) != TCL_OK || elements % 2 != 0) {
    return size;
  }
  const long long pairs = elements / 2;
  if (pairs < 2 || (string->bytes != nullptr && pairs * string->length * size.weight <= map_tries_limit))
    return size;
  // Counted on a copy where the string is the map, whose form Tcl reads first.
  Tcl_Obj *counted = string == map ? Tcl_DuplicateObj(string) : string;
  Tcl_IncrRefCount(counted);
  size.characters = Tcl_GetCharLength(counted);
  Tcl_DecrRefCount(counted);
  size.pairs = pairs;
  return size;
}

// `string map`, refusing maps of many pairs over long strings.
int map_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  const MapSize size = map_size(objc, objv);
  if (size.pairs * size.characters * size.weight > map_tries_limit) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("string map: %lld pairs over %lld characters are not allowed here "
                                           "(over %lld pairs times characters, a third of that with -nocase): "
                                           "trying each would run for seconds that a kill cannot interrupt",
                                           size.pairs, size.characters, map_tries_limit));
    Tcl_SetErrorCode(interp, "TCL", "UDF", "MAP", nullptr);
    return TCL_ERROR;
  }
  return call_real(data, interp, objc, objv);
}

// Tcl's `string repeat` copies the string once for each of count, in one call, with no look at the
// kill state: `string repeat a 2100000000` runs for 3.5 to 4.6 s here. A result longer than this many bytes
// is built by doubling what is built, this much at a time, with Tcl's limit check between copies.
constexpr int repeat_piece = 1 << 24;

// `string repeat`, of long results a piece at a time. A value without its bytes (a byte array,
// characters, a list) is Tcl's to repeat: its bytes might be too long for a value.
int repeat_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  int count = 0;
  if (objc != 3 || objv[1]->bytes == nullptr ||
      Tcl_GetIntFromObj(nullptr, objv[2], &count) != TCL_OK || count < 2)
    return call_real(data, interp, objc, objv);
  int length = 0;
  const char *string = Tcl_GetStringFromObj(objv[1], &length);
  const long long total = static_cast<long long>(length) * count;
  if (total <= repeat_piece || total > INT_MAX) return call_real(data, interp, objc, objv);
  Tcl_Obj *result = Tcl_NewObj();
  Tcl_IncrRefCount(result);
  if (Tcl_AttemptSetObjLength(result, static_cast<int>(total)) == 0) {
    Tcl_DecrRefCount(result);
    return call_real(data, interp, objc, objv);  // for Tcl to report the memory it cannot get
  }
  char *bytes = Tcl_GetString(result);
  std::memcpy(bytes, string, static_cast<size_t>(length));
  // Each copy a whole number of the string's lengths, so that what is built stays its repetition.
  const long long piece = std::max<long long>(length, static_cast<long long>(repeat_piece / length) * length);
  int code = TCL_OK;
  for (long long built = length; built < total && code == TCL_OK;) {
    const long long n = std::min({built, piece, total - built});
    std::memcpy(bytes + built, bytes, static_cast<size_t>(n));
    built += n;
    if (Tcl_LimitReady(interp) != 0) code = Tcl_LimitCheck(interp);
  }
  if (code == TCL_OK) Tcl_SetObjResult(interp, result);
  Tcl_DecrRefCount(result);
  return code;
}

// Tcl converts the case of a string in one call, a character at a time: 5 s a gigabyte, and
// reverses it in one: 2.6 s a gigabyte. A string longer than split_piece is converted (or
// reversed) a piece at a time, each ending before an ASCII byte (where no character is cut), with
// Tcl's limit check between. `string totitle` lowers all but the first character, so its later
// pieces go to `string tolower`, Tcl's own, the same in every interpreter. A string with a raw
// NUL, at which Tcl's conversion stops, is Tcl's to convert.
Tcl_CmdInfo lower_real;
std::once_flag lower_found;

// Appends command's conversion of the length bytes at bytes to result. Results: its code.
int convert_piece(const Tcl_CmdInfo &command, Tcl_Interp *interp, Tcl_Obj *name, const char *bytes, int length,
                  Tcl_Obj *result) {
  Tcl_Obj *words[] = {name, Tcl_NewStringObj(bytes, length)};
  Tcl_IncrRefCount(words[1]);
  const int code = command.objProc(command.objClientData, interp, 2, words);
  Tcl_DecrRefCount(words[1]);
  if (code == TCL_OK) Tcl_AppendObjToObj(result, Tcl_GetObjResult(interp));
  return code;
}

// Results: TCL_OK with string's conversion (first's of the first piece, rest's of the others; the
// pieces' results in the string's order, or `backwards`, from its end) in interp's result, or the
// error of a limit reached between pieces.
int convert_in_pieces(const Tcl_CmdInfo &first, const Tcl_CmdInfo &rest, bool backwards, Tcl_Interp *interp,
                      Tcl_Obj *name, Tcl_Obj *string) {
  Tcl_IncrRefCount(string);
  int length = 0;
  const char *bytes = Tcl_GetStringFromObj(string, &length);
  // Where the piece that starts at `start` ends: before the first ASCII byte after split_piece bytes.
  const auto end_of = [bytes, length](int start) {
    int end = std::min(start + split_piece, length);
    while (end < length && static_cast<unsigned char>(bytes[end]) >= 0x80) end++;
    return end;
  };
  std::vector<int> starts;
  for (int start = 0; start < length; start = end_of(start)) starts.push_back(start);
  if (backwards) std::reverse(starts.begin(), starts.end());
  Tcl_Obj *result = Tcl_NewObj();
  Tcl_IncrRefCount(result);
  int code = TCL_OK;
  for (std::size_t i = 0; i < starts.size() && code == TCL_OK; i++) {
    const int start = starts[i];
    code = convert_piece(start == 0 ? first : rest, interp, name, bytes + start, end_of(start) - start, result);
    if (code == TCL_OK && i + 1 < starts.size() && Tcl_LimitReady(interp) != 0) code = Tcl_LimitCheck(interp);
  }
  if (code == TCL_OK) Tcl_SetObjResult(interp, result);
  Tcl_DecrRefCount(result);
  Tcl_DecrRefCount(string);
  return code;
}

// Whether `string toupper|tolower|totitle|reverse string` (objv, no indices) is long enough for
// pieces. Only a string that has its bytes: Tcl reverses a byte array or characters as they are,
// and their bytes might be too long for a value.
bool long_conversion(int objc, Tcl_Obj *const objv[]) {
  if (objc != 2 || objv[1]->bytes == nullptr) return false;
  int length = 0;
  const char *bytes = Tcl_GetStringFromObj(objv[1], &length);
  return length > split_piece && std::memchr(bytes, 0, static_cast<size_t>(length)) == nullptr;
}

int upper_lower_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (!long_conversion(objc, objv)) return call_real(data, interp, objc, objv);
  const auto &real = *static_cast<const Tcl_CmdInfo *>(data);
  return convert_in_pieces(real, real, false, interp, objv[0], objv[1]);
}

int title_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (!long_conversion(objc, objv) || lower_real.objProc == nullptr || lower_real.objClientData != nullptr)
    return call_real(data, interp, objc, objv);
  return convert_in_pieces(*static_cast<const Tcl_CmdInfo *>(data), lower_real, false, interp, objv[0], objv[1]);
}

// `string reverse`, whose pieces, reversed, come from the string's end.
int reverse_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (!long_conversion(objc, objv)) return call_real(data, interp, objc, objv);
  const auto &real = *static_cast<const Tcl_CmdInfo *>(data);
  return convert_in_pieces(real, real, true, interp, objv[0], objv[1]);
}

// Tcl's `dict create` and `array set` put all their pairs in one call: 0.16 and 0.1 µs a pair of
// distinct keys here, 1.6 s and 1 s for 10,000,000, and a list may hold over a hundred million.
// More pairs than many_pairs are put a piece at a time (some 2 ms each), with Tcl's limit check
// between pieces.
constexpr int many_pairs = 1 << 20;
constexpr int pairs_piece = 1 << 14;

// `dict create` of many pairs: Tcl's own puts, in its order, with the check every piece.
int dict_create_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc % 2 == 0 || objc / 2 <= many_pairs) return call_real(data, interp, objc, objv);
  Tcl_Obj *dict = Tcl_NewDictObj();
  Tcl_IncrRefCount(dict);
  int code = TCL_OK;
  for (int i = 1; i < objc && code == TCL_OK; i += 2) {
    Tcl_DictObjPut(nullptr, dict, objv[i], objv[i + 1]);
    if ((i / 2) % pairs_piece == pairs_piece - 1 && Tcl_LimitReady(interp) != 0) code = Tcl_LimitCheck(interp);
  }
  if (code == TCL_OK) Tcl_SetObjResult(interp, dict);
  Tcl_DecrRefCount(dict);
  return code;
}

// `array set name list` of many pairs: Tcl's own on each piece of the list in turn, with the check
// between. A list that is a dict already is Tcl's to set, in the dict's order. The pieces come from a
// copy of the list, which no trace on the array can change.
int array_set_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  int elements = 0;
  if (objc != 3 || (objv[2]->typePtr != nullptr && std::strcmp(objv[2]->typePtr->name, "dict") == 0) ||
      Tcl_ListObjLength(nullptr, objv[2], &elements) != TCL_OK || elements % 2 != 0 || elements / 2 <= many_pairs)
    return call_real(data, interp, objc, objv);
  Tcl_Obj *list = Tcl_DuplicateObj(objv[2]);
  Tcl_IncrRefCount(list);
  Tcl_Obj **elementv = nullptr;
  Tcl_ListObjGetElements(nullptr, list, &elements, &elementv);
  int code = TCL_OK;
  for (int start = 0; start < elements && code == TCL_OK; start += 2 * pairs_piece) {
    Tcl_Obj *words[] = {objv[0], objv[1], Tcl_NewListObj(std::min(2 * pairs_piece, elements - start), elementv + start)};
    Tcl_IncrRefCount(words[2]);
    code = call_real(data, interp, 3, words);
    Tcl_DecrRefCount(words[2]);
    if (code == TCL_OK && Tcl_LimitReady(interp) != 0) code = Tcl_LimitCheck(interp);
  }
  Tcl_DecrRefCount(list);
  return code;
}

// `lsearch`, holding one more reference to the pattern: where a match fails (as each does once its
// statement is killed, regexp_guard.h), Tcl's lsearch (8.6.13 to 8.6.18) drops a reference to the
// pattern that it never took, which would free it under its other holders. On that error path
// everything else lsearch held is released again, so a count one short is Tcl's drop.
int lsearch_command(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc < 3) return call_real(data, interp, objc, objv);
  Tcl_Obj *pattern = objv[objc - 1];
  Tcl_IncrRefCount(pattern);
  const int held = pattern->refCount;
  const int code = call_real(data, interp, objc, objv);
  if (code != TCL_ERROR || pattern->refCount != held - 1) Tcl_DecrRefCount(pattern);
  return code;
}

}  // namespace

void bound(Tcl_Interp *interp) {
  // Replaced rather than interposed: Tcl would otherwise compile `format` of constants inline.
  Tcl_CmdInfo format;
  if (Tcl_GetCommandInfo(interp, "::format", &format) != 0) {
    auto *real = new Tcl_CmdInfo(format);
    real->deleteProc = nullptr;  // Tcl's, gone with its command
    Tcl_CreateObjCommand(interp, "::format", format_command, real, free_real);
  }
  interpose(interp, "::split", split_command);
  interpose(interp, "::tcl::binary::format", binary_format_command);
  interpose(interp, "::lsearch", lsearch_command);
  interpose(interp, "::tcl::dict::create", dict_create_command);
  interpose(interp, "::tcl::array::set", array_set_command);
  interpose(interp, "::tcl::string::map", map_command);
  interpose(interp, "::tcl::string::repeat", repeat_command);
  std::call_once(lower_found, [interp] { Tcl_GetCommandInfo(interp, "::tcl::string::tolower", &lower_real); });
  interpose(interp, "::tcl::string::toupper", upper_lower_command);
  interpose(interp, "::tcl::string::tolower", upper_lower_command);
  interpose(interp, "::tcl::string::totitle", title_command);
  interpose(interp, "::tcl::string::reverse", reverse_command);
}

}  // namespace bounded_commands
