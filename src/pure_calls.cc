#include "pure_calls.h"

#if defined(__linux__) && defined(__x86_64__)

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>

#include "tcl_stubs.h"

namespace pure_calls {
namespace {

struct Extent {
  std::uintptr_t low = 0, high = 0;
};

// The calls' code: Tcl's, then libc's (memcmp, strcmp), and libtcl's code segment. Written once,
// before found is set, and only read after.
constexpr int max_tcl_calls = 32;
Extent tcl_calls[max_tcl_calls];
int tcl_call_count = 0;
Extent libc_calls[2];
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
  std::uintptr_t start;       // the function's first instruction, or (`within`) any of its code
  bool within = false;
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

// Finds the function that starts at s.start (or, `within`, holds it) in the unwind table
// (.eh_frame_hdr, at hdr) of the object that holds it. Only the encodings that gcc and binutils
// write on x86-64 are read; with any other, or no entry there, nothing is found.
void read_unwind_table(const unsigned char *hdr, Search &s) {
  constexpr unsigned char pcrel_sdata4 = 0x1b;
  constexpr unsigned char udata4 = 0x03;
  constexpr unsigned char datarel_sdata4 = 0x3b;
  if (hdr[0] != 1 || hdr[1] != pcrel_sdata4 || hdr[2] != udata4 || hdr[3] != datarel_sdata4) return;
  const std::size_t count = read_u32(hdr + 8);
  const unsigned char *table = hdr + 12;  // sorted pairs: where a function starts, where its FDE is
  const auto *start = reinterpret_cast<const unsigned char *>(s.start);  // NOLINT(performance-no-int-to-ptr)
  // The first entry after every one that starts at or below start.
  std::size_t lo = 0;
  std::size_t hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (hdr + read_s32(table + 8 * mid) <= start)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return;
  const unsigned char *begins = hdr + read_s32(table + 8 * (lo - 1));
  if (begins != start && !s.within) return;
  const std::uintptr_t wanted = s.start;
  s.start = reinterpret_cast<std::uintptr_t>(begins);
  read_fde(hdr + read_s32(table + 8 * (lo - 1) + 4), s);
  if (!in(s.function, wanted)) s.function = {};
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

Search search(const void *start, bool within = false) {
  Search s{reinterpret_cast<std::uintptr_t>(start), within, {}, {}};
  if (s.start != 0) dl_iterate_phdr(search_object, &s);
  return s;
}

// Some of the calls are in neither libtcl's symbols nor its stub tables. They are found by making
// them fault: a command runs on a value whose bytes lie on a page we keep unreadable, and the fault
// comes inside the call; where it came from (the return addresses of the frames below it) shows
// which functions hold it. Anything else (no fault, a fault elsewhere) finds nothing.
struct Probe {
  const unsigned char *unreadable;  // a page
  std::size_t page;
  pthread_t thread;
  sigjmp_buf back;
  std::uintptr_t pc = 0;           // where it faulted
  std::uintptr_t callers[6] = {};  // the return addresses in the frames below, nearest first
};
std::atomic<Probe *> probing{nullptr};

void add(const Extent &call) {
  if (call.high == 0 || tcl_call_count == max_tcl_calls ||
      std::any_of(tcl_calls, tcl_calls + tcl_call_count, [&](const Extent &e) { return e.low == call.low; }))
    return;
  tcl_calls[tcl_call_count++] = call;
}

// The extent of the function that holds pc.
Extent function_at(std::uintptr_t pc) {
  return search(reinterpret_cast<const void *>(pc), true).function;  // NOLINT(performance-no-int-to-ptr)
}

// Maps the probe's pages, the second unreadable. Results: the first page, or nullptr.
unsigned char *map_probe(Probe &probe) {
  probe.page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void *map = mmap(nullptr, 2 * probe.page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  auto *pages = static_cast<unsigned char *>(map);
  if (mprotect(pages + probe.page, probe.page, PROT_NONE) != 0) {
    munmap(map, 2 * probe.page);
    return nullptr;
  }
  probe.unreadable = pages + probe.page;
  return pages;
}

// Runs command on words until it faults on the probe's page. Results: probe.pc and probe.callers,
// where it faulted there. Side effects: the command's result is reset; what the command held when
// it faulted it keeps for good.
void run_probe(Probe &probe, const Tcl_CmdInfo &command, Tcl_Interp *interp, int count, Tcl_Obj *const words[]) {
  void *warm[4];
  backtrace(warm, 4);  // loads the unwinder now, not in the handler
  probe.thread = pthread_self();
  probing.store(&probe, std::memory_order_release);
  if (sigsetjmp(probe.back, 1) == 0) command.objProc(command.objClientData, interp, count, words);
  probing.store(nullptr, std::memory_order_release);
  Tcl_ResetResult(interp);
}

// Tcl 8.6's byte array (tclBinary.c), as far as the matcher reads it.
struct ByteArray {
  unsigned int used;
  unsigned int allocated;  // cppcheck-suppress unusedStructMember
  unsigned char bytes[5];
};

// TclByteArrayMatch, the glob matcher of byte arrays: `string match`'s command matches the byte
// array "a" against a byte array pattern "***a" whose fifth byte is unreadable. The matcher takes
// the stars, finds the "a", and calls itself on the rest, which matches the "a" and reads the
// unreadable byte: the fault's instruction is in the matcher, and so is the return address of the
// frame below it.
Extent byte_array_match(Tcl_Interp *interp) {
  const Tcl_ObjType *byte_array = Tcl_GetObjType("bytearray");
  Tcl_CmdInfo match;
  Probe probe{};
  if (byte_array == nullptr || Tcl_GetCommandInfo(interp, "::tcl::string::match", &match) == 0 ||
      match.objProc == nullptr)
    return {};
  unsigned char *pages = map_probe(probe);
  if (pages == nullptr) return {};
  auto *array = reinterpret_cast<ByteArray *>(pages + probe.page - offsetof(ByteArray, bytes) - 4);
  array->used = 5;
  array->allocated = 5;
  std::memcpy(array->bytes, "***a", 4);
  Tcl_Obj pattern{};  // ours, never freed by Tcl: its reference stays held
  pattern.refCount = 1;
  pattern.typePtr = byte_array;
  pattern.internalRep.twoPtrValue.ptr1 = array;
  Tcl_Obj *name = Tcl_NewStringObj("match", -1);
  Tcl_Obj *text = Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>("a"), 1);
  Tcl_IncrRefCount(name);
  Tcl_IncrRefCount(text);
  Tcl_Obj *words[] = {name, &pattern, text};
  run_probe(probe, match, interp, 3, words);
  Tcl_DecrRefCount(name);
  Tcl_DecrRefCount(text);
  munmap(pages, 2 * probe.page);
  const Extent matcher = function_at(probe.pc);
  return probe.pc != 0 && in(matcher, probe.callers[0]) && in(tcl_code, probe.pc) ? matcher : Extent{};
}

// lsort's merge and comparisons, which libtcl keeps to itself (tclCmdIL.c's MergeLists,
// SortCompare and DictionaryCompare, tclUtf.c's TclUtfCasecmp): lsort's command sorts, with option
// (`-dictionary`, `-nocase`), two strings whose bytes are unreadable. The fault comes in the
// comparison of the first two; every function between it and the command's own is the sort's.
// Those link the nodes of the sort's own array and compare keys made before; with `-command`
// the comparison's own code only calls out to Tcl. Results: them, through add(). Side effects: the
// command's array of two nodes is lost.
void sort_calls(Tcl_Interp *interp, const char *option) {
  Tcl_CmdInfo lsort;
  Probe probe{};
  if (Tcl_GetCommandInfo(interp, "::lsort", &lsort) == 0 || lsort.objProc == nullptr) return;
  const Extent command = search(reinterpret_cast<const void *>(lsort.objProc)).function;
  unsigned char *pages = map_probe(probe);
  if (pages == nullptr || command.high == 0) return;
  Tcl_Obj strings[2] = {};  // ours, never freed by Tcl: their references stay held
  for (std::ptrdiff_t i = 0; i < 2; i++) {
    strings[i].refCount = 1;
    strings[i].bytes = reinterpret_cast<char *>(const_cast<unsigned char *>(probe.unreadable)) + 64 * i;
    strings[i].length = 1;
  }
  Tcl_Obj *elements[] = {&strings[0], &strings[1]};
  Tcl_Obj *words[] = {Tcl_NewStringObj("lsort", -1), Tcl_NewStringObj(option, -1), Tcl_NewListObj(2, elements)};
  for (Tcl_Obj *word : words) Tcl_IncrRefCount(word);
  run_probe(probe, lsort, interp, 3, words);
  for (Tcl_Obj *word : words) Tcl_DecrRefCount(word);
  munmap(pages, 2 * probe.page);
  if (probe.pc == 0 || !in(tcl_code, probe.pc)) return;
  Extent chain[std::size(probe.callers)];
  std::size_t length = 0;
  for (std::uintptr_t at = probe.pc; !in(command, at); at = probe.callers[length - 1]) {
    if (length == std::size(probe.callers) || !in(tcl_code, at) || (chain[length] = function_at(at)).high == 0) return;
    // One that libtcl exports is no part of the sort's own: the fault came somewhere unforeseen.
    Dl_info symbol;
    const auto *start = reinterpret_cast<const void *>(chain[length].low);  // NOLINT(performance-no-int-to-ptr)
    if (dladdr(start, &symbol) != 0 && symbol.dli_saddr == start) return;
    length++;
  }
  for (std::size_t i = 0; i < length; i++) add(chain[i]);
}

void find_all(Tcl_Interp *interp, bool may_fault) {
  const void *calls[] = {reinterpret_cast<const void *>(&Tcl_StringCaseMatch),
                         tcl_stubs::internal(interp, tcl_stubs::uni_char_match),
                         reinterpret_cast<const void *>(&Tcl_UtfToUniChar),
                         reinterpret_cast<const void *>(&Tcl_UniCharToLower),
                         reinterpret_cast<const void *>(&Tcl_UniCharIsUpper),
                         reinterpret_cast<const void *>(&Tcl_UniCharIsLower),
                         reinterpret_cast<const void *>(&Tcl_UniCharToUpper),
                         reinterpret_cast<const void *>(&Tcl_UniCharToTitle),
                         reinterpret_cast<const void *>(&Tcl_UniCharToUtf),
                         reinterpret_cast<const void *>(&Tcl_UtfToUpper),
                         reinterpret_cast<const void *>(&Tcl_UtfToLower),
                         reinterpret_cast<const void *>(&Tcl_UtfToTitle),
                         reinterpret_cast<const void *>(&Tcl_UniCharNcmp),
                         reinterpret_cast<const void *>(&Tcl_UniCharNcasecmp),
                         reinterpret_cast<const void *>(&Tcl_UtfNcmp),
                         reinterpret_cast<const void *>(&Tcl_UtfNcasecmp)};
  tcl_code = search(reinterpret_cast<const void *>(&Tcl_StringCaseMatch)).code;
  for (const void *call : calls) add(search(call).function);
  if (may_fault) {
    add(byte_array_match(interp));
    sort_calls(interp, "-dictionary");
    sort_calls(interp, "-nocase");
  }
  // libc's comparisons as the loader resolved them for this machine's processor.
  const char *libc_names[] = {"memcmp", "strcmp"};
  for (std::size_t i = 0; i < std::size(libc_names); i++) {
    const Search s = search(dlsym(RTLD_DEFAULT, libc_names[i]));
    if (s.keeps_stack) libc_calls[i] = s.function;
  }
  found = tcl_call_count > 0 ||
          std::any_of(std::begin(libc_calls), std::end(libc_calls), [](const Extent &e) { return e.high != 0; });
}

}  // namespace

bool find(Tcl_Interp *interp, bool may_fault) {
  std::call_once(finding, find_all, interp, may_fault);
  return found;
}

void leave_probe(const void *at, const void *context) {
  Probe *probe = probing.load(std::memory_order_acquire);
  const auto *byte = static_cast<const unsigned char *>(at);
  if (probe == nullptr || byte < probe->unreadable || byte >= probe->unreadable + probe->page ||
      pthread_equal(probe->thread, pthread_self()) == 0)
    return;
  probe->pc = static_cast<std::uintptr_t>(static_cast<const ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
  void *frames[16];
  const int count = backtrace(frames, 16);
  for (int i = 0; i < count; i++) {
    if (reinterpret_cast<std::uintptr_t>(frames[i]) != probe->pc) continue;
    for (int j = 0; j < static_cast<int>(std::size(probe->callers)) && i + 1 + j < count; j++)
      probe->callers[j] = reinterpret_cast<std::uintptr_t>(frames[i + 1 + j]);
    break;
  }
  siglongjmp(probe->back, 1);
}

bool inside(std::uintptr_t pc, std::uintptr_t sp) {
  if (!found) return false;
  if (std::any_of(tcl_calls, tcl_calls + tcl_call_count, [&](const Extent &e) { return in(e, pc); })) return true;
  return std::any_of(std::begin(libc_calls), std::end(libc_calls), [&](const Extent &e) { return in(e, pc); }) &&
         in(tcl_code, *reinterpret_cast<const std::uintptr_t *>(sp));  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace pure_calls

#else

namespace pure_calls {
bool find(Tcl_Interp * /*interp*/, bool /*may_fault*/) { return false; }
void leave_probe(const void * /*at*/, const void * /*context*/) {}
bool inside(std::uintptr_t /*pc*/, std::uintptr_t /*sp*/) { return false; }
}  // namespace pure_calls

#endif
