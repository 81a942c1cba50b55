// libFuzzer target: random argument counts, argument bytes and scripts from a small grammar
// (short, long, binary and failing results) go through TCL_init / TCL / TCL_deinit by way of
// the fake host, whose result buffer ends at an unreadable page. Checks the row protocol, and
// that an argument handed back untouched comes back as the client should get it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fake_host.h"

namespace {

// Scripts that exercise every way a result can come out; %A is replaced by an argument index.
const char *const scripts[] = {
    "lindex $args %A",
    "string repeat [lindex $args %A] 300",
    "join $args \\0",
    "binary format a* [lindex $args %A]",
    "format %c 0",
    "error [lindex $args %A]",
    "set args",
    "string range [string repeat \\u00e9 200] 0 [string length [lindex $args %A]]",
    "expr {[string length [lindex $args %A]] * 7}",
    "encoding convertto utf-8 [lindex $args %A]",
    "list",
    "incr ::n",
    "exit",
    "set c [interp create -safe]; try {interp eval $c [list lindex $args %A]} finally {interp delete $c}",
    "string toupper [lindex $args %A]",
    "string tolower [lindex $args %A]",
    "string totitle [lindex $args %A]",
    "string range [lindex $args %A] 1 end-1",
    "string reverse [lindex $args %A]",
    "string toupper \xF0\x9F\x98\x80[lindex $args %A]\xF4\x8F\xBF\xBF",
};

// Pieces that arguments are built from, to meet every form Tcl holds differently: four-byte
// sequences whole, cut short and out of range, surrogates alone and paired, zero bytes both ways.
const std::string pieces[] = {
    "\xF0\x9F\x98\x80", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF0\x8F\xBF\xBF",
    "\xF0", "\xF0\x9F", "\xF0\x9F\x98", "\x9F", "\x80", "\xED\xA0\xBD", "\xED\xB8\x80", "\xED",
    "\xC0\x80", "\xC0", std::string(1, '\0'), "\xC3\xA9", "\xE9", "\xFF", "a", "Z", " ", "{",
};
constexpr size_t piece_count = sizeof pieces / sizeof *pieces;

// Returns arg as the client gets it back from `lindex $args i`: C0 80 as a zero byte, a surrogate
// pair as its four-byte sequence, a lone surrogate as U+FFFD, every other byte as it is; cut to
// 255 bytes, a four-byte character or a U+FFFD that the cut would split left out whole.
std::string as_returned(const std::string &arg) {
  std::string out;
  const auto *p = reinterpret_cast<const unsigned char *>(arg.data());
  const size_t n = arg.size();
  // A character of several bytes that the library makes goes whole or not at all.
  const auto put = [&out](const std::string &bytes) {
    if (out.size() + bytes.size() > 255) return false;
    out += bytes;
    return true;
  };
  for (size_t i = 0; i < n && out.size() < 255;) {
    if (i + 1 < n && p[i] == 0xC0 && p[i + 1] == 0x80) {
      out += '\0';
      i += 2;
    } else if (i + 5 < n && p[i] == 0xED && (p[i + 1] & 0xF0) == 0xA0 && (p[i + 2] & 0xC0) == 0x80 &&
               p[i + 3] == 0xED && (p[i + 4] & 0xF0) == 0xB0 && (p[i + 5] & 0xC0) == 0x80) {
      const unsigned c = 0x10000 + (((p[i + 1] & 0x0Fu) << 16 | (p[i + 2] & 0x3Fu) << 10) |
                                    ((p[i + 4] & 0x0Fu) << 6 | (p[i + 5] & 0x3Fu)));
      const std::string utf8 = {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
                                static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
      if (!put(utf8)) break;
      i += 6;
    } else if (i + 2 < n && p[i] == 0xED && p[i + 1] >= 0xA0 && p[i + 1] <= 0xBF && (p[i + 2] & 0xC0) == 0x80) {
      if (!put("\xEF\xBF\xBD")) break;  // half a character
      i += 3;
    } else if (i + 3 < n && p[i] >= 0xF0 && p[i] <= 0xF4 && p[i + 1] >= (p[i] == 0xF0 ? 0x90 : 0x80) &&
               p[i + 1] <= (p[i] == 0xF4 ? 0x8F : 0xBF) && (p[i + 2] & 0xC0) == 0x80 && (p[i + 3] & 0xC0) == 0x80) {
      if (!put(arg.substr(i, 4))) break;  // a four-byte character, a surrogate pair in Tcl
      i += 4;
    } else {
      out += arg[i++];
    }
  }
  return out;
}

struct Input {
  const uint8_t *data;
  size_t size;
  uint8_t byte() {
    if (size == 0) return 0;
    size--;
    return *data++;
  }
  std::string bytes(size_t n) {
    n = n < size ? n : size;
    std::string s(reinterpret_cast<const char *>(data), n);
    data += n;
    size -= n;
    return s;
  }
};

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "row protocol broken: %s\n", what);
    abort();
  }
}

// Call sites by argument count, kept across inputs as the server keeps one across rows.
fake_host::CallSite *site_for(unsigned arg_count) {
  static std::unique_ptr<fake_host::CallSite> sites[6];
  auto &site = sites[arg_count];
  if (!site) site = std::make_unique<fake_host::CallSite>(arg_count);
  return site.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  const unsigned arg_count = in.byte() % 6;
  fake_host::clear_reports();
  if (arg_count == 0) {
    fake_host::CallSite refused(0);
    check(!refused.prepared() && fake_host::reports().size() == 1 && fake_host::reports()[0].number == 1318,
          "a call with no arguments was not refused with 1318");
    return 0;
  }
  fake_host::CallSite *site = site_for(arg_count);

  std::vector<fake_host::Value> values;
  size_t script_index = sizeof scripts / sizeof *scripts;
  unsigned arg_index = 0;
  const uint8_t choice = in.byte();
  if (choice & 0x80) {
    // Raw bytes as the words of one `list` command: quoting and parse errors, but never a
    // substitution or a second command, which could sleep or loop.
    std::string words = in.bytes(in.byte());
    for (char &c : words)
      if (c == '[' || c == ']' || c == '$' || c == ';' || c == '\n' || c == '\r' || c == '\\') c = '.';
    values.emplace_back("list " + words);
  } else {
    script_index = choice % (sizeof scripts / sizeof *scripts);
    std::string script = scripts[script_index];
    arg_index = in.byte() % arg_count;
    const std::string index = std::to_string(arg_index);
    for (size_t at; (at = script.find("%A")) != std::string::npos;) script.replace(at, 2, index);
    values.emplace_back(script);
  }
  for (unsigned i = 1; i < arg_count; i++) {
    const uint8_t length = in.byte();
    if (length == 0xFF) {
      values.emplace_back(std::nullopt);
    } else if (length >= 0xC0) {
      std::string arg;
      for (int k = length - 0xC0; k > 0; k--) arg += pieces[in.byte() % piece_count];
      values.emplace_back(arg);
    } else {
      values.emplace_back(in.bytes(length));
    }
  }

  const fake_host::Row r = site->row(values);
  check(r.error == 0, "the server's error flag set: it would stay so for the call site");
  check(r.is_null == 0 || r.is_null == 1, "is_null neither 0 nor 1");
  if (r.is_null != 0) {
    check(!r.returned_result, "error with a result");
    check(r.length == 0, "error with a length");
    check(r.buffer_bytes_written == 0, "error wrote the buffer");
    check(fake_host::reports().size() == 1 && fake_host::reports()[0].number == 1105 &&
              fake_host::reports()[0].format == "%s",
          "error not reported once as 1105");
  } else {
    check(r.returned_result, "no result without an error");
    check(r.length <= 255, "result longer than 255 bytes");
    check(r.terminated, "result not followed by a zero byte");
    check(r.buffer_bytes_written <= static_cast<int>(r.length) + 1, "wrote past the result");
    check(fake_host::reports().empty(), "success reported an error");
    if (script_index == 0)
      check(r.value == (arg_index + 1 < values.size() ? as_returned(values[arg_index + 1].value_or("")) : ""),
            "an argument handed back came back changed");
  }
  return 0;
}
