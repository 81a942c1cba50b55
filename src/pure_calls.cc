#include "pure_calls.h"

#if defined(__linux__) && defined(__x86_64__)

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

namespace pure_calls {
namespace {

struct Extent {
  std::uintptr_t low = 0, high = 0;
};

// The calls' code: Tcl's, then memcmp, and libtcl's code segment. Written once, before found is
// set, and only read after.
constexpr int tcl_count = 8;
Extent tcl_calls[tcl_count];
Extent memcmp_code;
Extent tcl_code;
bool found = false;
std::once_flag finding;

bool in(const Extent &e, std::uintptr_t pc) { return pc >= e.low && pc < e.high; }

std::int32_t read_s32(const unsigned char *at) {
  std::int32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

std::uint32_t read_u32(const unsigned char *at) {
  std::uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

struct Search {
  std::uintptr_t start;       // the function's first instruction
  Extent function;            // its extent, once found
  Extent code;                // the executable segment that holds it
  bool keeps_stack = false;   // its unwind rules never move the stack pointer
};

// Reads the FDE at fde of the function that starts at s.start: its extent, and whether its unwind
// rules keep the return address at the stack pointer.
void read_fde(const unsigned char *fde, Search &s) {
  const std::uint32_t length = read_u32(fde);
  if (length == 0xffffffffU || length < 13) return;
  // pc_begin, pc-relative, must lead back to the start: then pc_range follows it.
  const auto *start = reinterpret_cast<const unsigned char *>(s.start);  // NOLINT(performance-no-int-to-ptr)
  if (fde + 8 + read_s32(fde + 8) != start) return;
  s.function = {s.start, s.start + read_u32(fde + 12)};
  // Then come the augmentation data's length (gcc's: one byte, 0) and the rules: where nothing but
  // padding (DW_CFA_nop) follows, the stack pointer never moves.
  const unsigned char *end = fde + 4 + length;
  const unsigned char *rule = fde + 16;
  if (*rule++ != 0) return;
  while (rule < end && *rule == 0) rule++;
  s.keeps_stack = rule == end;
}

// Finds the function that starts at s.start in the unwind table (.eh_frame_hdr, at hdr) of the
// object that holds it: the entry for exactly that address. Only the encodings that gcc and
// binutils write on x86-64 are read; with any other, or no entry there, nothing is found.
void read_unwind_table(const unsigned char *hdr, Search &s) {
  constexpr unsigned char pcrel_sdata4 = 0x1b;
  constexpr unsigned char udata4 = 0x03;
  constexpr unsigned char datarel_sdata4 = 0x3b;
  if (hdr[0] != 1 || hdr[1] != pcrel_sdata4 || hdr[2] != udata4 || hdr[3] != datarel_sdata4) return;
  const std::size_t count = read_u32(hdr + 8);
  const unsigned char *table = hdr + 12;  // sorted pairs: where a function starts, where its FDE is
  const auto *start = reinterpret_cast<const unsigned char *>(s.start);  // NOLINT(performance-no-int-to-ptr)
  std::size_t lo = 0;
  std::size_t hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const unsigned char *at = hdr + read_s32(table + 8 * mid);
    if (at == start) {
      read_fde(hdr + read_s32(table + 8 * mid + 4), s);
      return;
    }
    if (at < start)
      lo = mid + 1;
    else
      hi = mid;
  }
}

int search_object(dl_phdr_info *info, std::size_t /*size*/, void *data) {
  auto &s = *static_cast<Search *>(data);
  const ElfW(Phdr) *unwind = nullptr;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) &p = info->dlpi_phdr[i];
    if (p.p_type == PT_GNU_EH_FRAME) unwind = &p;
    if (p.p_type != PT_LOAD || (p.p_flags & PF_X) == 0) continue;
    const std::uintptr_t low = info->dlpi_addr + p.p_vaddr;
    if (s.start >= low && s.start < low + p.p_memsz) {
      s.code = {low, low + p.p_memsz};
      holds = true;
    }
  }
  if (!holds) return 0;
  if (unwind != nullptr)
    read_unwind_table(reinterpret_cast<const unsigned char *>(info->dlpi_addr + unwind->p_vaddr), s);  // NOLINT(performance-no-int-to-ptr)
  return 1;
}

Search search(const void *start) {
  Search s{reinterpret_cast<std::uintptr_t>(start), {}, {}};
  if (s.start != 0) dl_iterate_phdr(search_object, &s);
  return s;
}

// Tcl's stub tables as far as they are read here: TclStubs begins with its magic and hooks; the
// hooks' second entry is TclIntStubs, whose slots follow its magic and hooks in the order of their
// numbers (tclInt.decls), the same in every 8.6 release.
struct StubTable {
  int magic;  // cppcheck-suppress unusedStructMember
  const void *const *hooks;
  void *slots[1];
};
constexpr int uni_char_match_slot = 173;

const void *uni_char_match(Tcl_Interp *interp) {
  const void *tcl_stubs = nullptr;
  const bool provided = Tcl_PkgRequireEx(interp, "Tcl", "8.6", 0, &tcl_stubs) != nullptr;
  Tcl_ResetResult(interp);
  if (!provided || tcl_stubs == nullptr) return nullptr;
  const auto *tcl = static_cast<const StubTable *>(tcl_stubs);
  if (tcl->hooks == nullptr || tcl->hooks[1] == nullptr) return nullptr;
  const auto *internal = static_cast<const StubTable *>(tcl->hooks[1]);
  return internal->slots[uni_char_match_slot];
}

void find_all(Tcl_Interp *interp) {
  const void *calls[tcl_count] = {reinterpret_cast<const void *>(&Tcl_StringCaseMatch),
                                  uni_char_match(interp),
                                  reinterpret_cast<const void *>(&Tcl_UtfToUniChar),
                                  reinterpret_cast<const void *>(&Tcl_UniCharToLower),
                                  reinterpret_cast<const void *>(&Tcl_UniCharNcmp),
                                  reinterpret_cast<const void *>(&Tcl_UniCharNcasecmp),
                                  reinterpret_cast<const void *>(&Tcl_UtfNcmp),
                                  reinterpret_cast<const void *>(&Tcl_UtfNcasecmp)};
  for (int i = 0; i < tcl_count; i++) tcl_calls[i] = search(calls[i]).function;
  tcl_code = search(reinterpret_cast<const void *>(&Tcl_StringCaseMatch)).code;
  // libc's memcmp as the loader resolved it for this machine's processor.
  const Search m = search(dlsym(RTLD_DEFAULT, "memcmp"));
  if (m.keeps_stack) memcmp_code = m.function;
  found = memcmp_code.high != 0 ||
          std::any_of(std::begin(tcl_calls), std::end(tcl_calls), [](const Extent &e) { return e.high != 0; });
}

}  // namespace

bool find(Tcl_Interp *interp) {
  std::call_once(finding, find_all, interp);
  return found;
}

bool inside(std::uintptr_t pc, std::uintptr_t sp) {
  if (!found) return false;
  if (std::any_of(std::begin(tcl_calls), std::end(tcl_calls), [&](const Extent &e) { return in(e, pc); })) return true;
  return in(memcmp_code, pc) && in(tcl_code, *reinterpret_cast<const std::uintptr_t *>(sp));  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace pure_calls

#else

namespace pure_calls {
bool find(Tcl_Interp * /*interp*/) { return false; }
bool inside(std::uintptr_t /*pc*/, std::uintptr_t /*sp*/) { return false; }
}  // namespace pure_calls

#endif
