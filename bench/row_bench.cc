// What the library adds to Tcl's own work, per row and per call site. Each TCL case drives the
// built library through the fake host; its floor does the same Tcl work directly.
#include <benchmark/benchmark.h>
#include <tcl.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "fake_host.h"

namespace {

struct Script {
  const char *name;
  const char *text;
  int extra_args;  // how many copies of the row's text follow the script
};

const Script scripts[] = {
    {"lindex", "lindex $args 0", 1},
    {"toupper", "string toupper [lindex $args 0]", 1},
    {"join10", "join $args ,", 10},
    {"proc", "if {[info procs f] eq {}} {proc f s {string toupper $s}}; f [lindex $args 0]", 1},
};

const std::string row_text = "some short text";

std::vector<fake_host::Value> row_of(const Script &s) {
  std::vector<fake_host::Value> values{std::string(s.text)};
  for (int i = 0; i < s.extra_args; i++) values.emplace_back(row_text);
  return values;
}

// A call site with the script's row placed; the floor reads the same argument memory.
struct Prepared {
  explicit Prepared(const Script &s) : site(static_cast<unsigned>(1 + s.extra_args)) { site.place(row_of(s)); }
  fake_host::CallSite site;
  char buffer[256];
};

void tcl_row(Prepared &p) { benchmark::DoNotOptimize(p.site.call(p.buffer)); }

// The floor: a new list of the row's arguments, `args` set, the script evaluated, the result read.
void floor_row(Tcl_Interp *interp, const Prepared &p) {
  const UDF_ARGS &args = p.site.args;
  Tcl_Obj *list = Tcl_NewObj();
  for (unsigned i = 1; i < args.arg_count; i++)
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(args.args[i], static_cast<int>(args.lengths[i])));
  Tcl_SetVar2Ex(interp, "args", nullptr, list, 0);
  Tcl_EvalEx(interp, args.args[0], static_cast<int>(args.lengths[0]), 0);
  int length = 0;
  benchmark::DoNotOptimize(Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &length));
}

Tcl_Interp *floor_interp() {
  Tcl_Interp *interp = Tcl_CreateInterp();
  Tcl_Init(interp);
  return interp;
}

void Row_TCL(benchmark::State &state, const Script &s) {
  Prepared p(s);
  for (auto _ : state) tcl_row(p);
}

void Row_Floor(benchmark::State &state, const Script &s) {
  Prepared p(s);
  Tcl_Interp *interp = floor_interp();
  for (auto _ : state) floor_row(interp, p);
  Tcl_DeleteInterp(interp);
}

// The script's memory is mapped once: a mapping per call site would charge the fake host's system
// calls to TCL.
const std::string expr = "expr 1";
char *expr_script() {
  static char *const script = [] {
    std::pair<void *, size_t> mapping;
    return fake_host::map_flush(expr, &mapping);
  }();
  return script;
}

void tcl_call_site() {
  fake_host::CallSite site(1);
  site.pointers[0] = expr_script();
  site.lengths[0] = expr.size();
  char buffer[256];
  benchmark::DoNotOptimize(site.call(buffer));
}

void floor_call_site() {
  Tcl_Interp *interp = floor_interp();
  Tcl_SetVar2Ex(interp, "args", nullptr, Tcl_NewObj(), 0);
  Tcl_EvalEx(interp, "expr 1", 6, 0);
  benchmark::DoNotOptimize(Tcl_GetStringResult(interp));
  Tcl_DeleteInterp(interp);
}

void CallSite_TCL(benchmark::State &state) {
  for (auto _ : state) tcl_call_site();
}

void CallSite_Floor(benchmark::State &state) {
  for (auto _ : state) floor_call_site();
}

// Under `valgrind --tool=callgrind --instr-atstart=no`: counts the instructions of a fixed number
// of rows (call sites) per case, one dump per case, named after it. Instruction counts do not
// depend on what else the machine is doing.
template <typename F>
void count(const std::string &name, int times, F f) {
  for (int i = 0; i < 20; i++) f();  // warm-up, uncounted
  CALLGRIND_START_INSTRUMENTATION;
  for (int i = 0; i < times; i++) f();
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT(name.c_str());
}

void count_instructions(int rows, int call_sites) {
  for (const Script &s : scripts) {
    Prepared p(s);
    count(std::string("row/") + s.name + "/TCL", rows, [&] { tcl_row(p); });
    Tcl_Interp *interp = floor_interp();
    count(std::string("row/") + s.name + "/floor", rows, [&] { floor_row(interp, p); });
    Tcl_DeleteInterp(interp);
  }
  count("call_site/TCL", call_sites, tcl_call_site);
  count("call_site/floor", call_sites, floor_call_site);
}

const int registered = [] {
  // The library makes the process's Tcl start-up; the floors need it done before they run.
  { fake_host::CallSite warm_up(1); }
  for (const Script &s : scripts) {
    benchmark::RegisterBenchmark((std::string("row/") + s.name + "/TCL").c_str(), Row_TCL, s);
    benchmark::RegisterBenchmark((std::string("row/") + s.name + "/floor").c_str(), Row_Floor, s);
  }
  benchmark::RegisterBenchmark("call_site/TCL", CallSite_TCL);
  benchmark::RegisterBenchmark("call_site/floor", CallSite_Floor);
  return 0;
}();

}  // namespace

int main(int argc, char **argv) {
  // row_bench --instructions [ROWS [CALL-SITES]]
  if (argc > 1 && std::strcmp(argv[1], "--instructions") == 0) {
    count_instructions(argc > 2 ? std::atoi(argv[2]) : 2000, argc > 3 ? std::atoi(argv[3]) : 20);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
