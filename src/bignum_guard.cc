#include "bignum_guard.h"

#include <dlfcn.h>

// Our definitions must be exported, however the library's visibility is set.
#pragma GCC visibility push(default)
#include <tclTomMath.h>
#pragma GCC visibility pop

#include "kill_check.h"
#include "private_stack.h"

namespace {

// Calls on numbers of fewer digits (60 bits each: 9000 decimal digits) pay a compare: each takes
// microseconds (tens for a product), and the loops that run for seconds make most of their calls on
// far larger ones. At this size the count's own cost (a thread-local's address, some 40
// instructions) stays well under 1% of the call's.
constexpr int large = 512;
// Digits of work between two looks at the clock (kill_check's look_due): some 0.1 ms of adding,
// 1 ms of dividing by 10.
constexpr long budget = 1L << 17;

thread_local long work = 0;

using Binary = mp_err (*)(const mp_int *, const mp_int *, mp_int *);
using Unary = mp_err (*)(const mp_int *, mp_int *);
using ByDigit = mp_err (*)(const mp_int *, mp_digit, mp_int *);
using DivideByDigit = mp_err (*)(const mp_int *, mp_digit, mp_int *, mp_digit *);

// Tcl's own, the next definition after ours in the loader's order; found once, when the library
// is loaded (libtcl, which it needs, is loaded before it).
template <typename Call>
Call tcl(const char *name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}
const Binary tcl_add = tcl<Binary>("TclBN_mp_add");
const Binary tcl_sub = tcl<Binary>("TclBN_mp_sub");
const Binary tcl_mul = tcl<Binary>("TclBN_mp_mul");
const Unary tcl_sqr = tcl<Unary>("TclBN_mp_sqr");
const ByDigit tcl_add_d = tcl<ByDigit>("TclBN_mp_add_d");
const ByDigit tcl_mul_d = tcl<ByDigit>("TclBN_mp_mul_d");
const DivideByDigit tcl_div_d = tcl<DivideByDigit>("TclBN_mp_div_d");

// Counts digits of work on large numbers for the calling thread. Once they pass the budget, asks
// whether the row's statement is killed when a look is due (on the server's stack, which the
// question switches to) and, if it is and the row can be abandoned here, abandons the row: does
// not return then, and the private stack is left for the thread's own.
void spend(int digits) {
  work += digits;
  if (work < budget) return;
  work = 0;
  if (private_stack::abandonable() && kill_check::killed_when_due()) private_stack::abandon_killed();
}

// Tcl's call `tcl` on args, after spend(digits): out of line, so that calls on small numbers pay
// only their compare.
template <const auto &tcl, typename... Args>
[[gnu::noinline]] mp_err counted(int digits, Args... args) {
  spend(digits);
  return tcl(args...);
}

int larger(const mp_int *a, const mp_int *b) { return a->used > b->used ? a->used : b->used; }

}  // namespace

// Each runs on the caller's thread and stack and returns what Tcl's own returns. A call on a large
// number counts its digits first (spend), and may then instead never return: where its statement
// is found killed, the row is left from the private stack for the thread's own.
extern "C" {

mp_err TclBN_mp_add(const mp_int *a, const mp_int *b, mp_int *c) {
  if (larger(a, b) < large) return tcl_add(a, b, c);
  return counted<tcl_add>(larger(a, b), a, b, c);
}

mp_err TclBN_mp_sub(const mp_int *a, const mp_int *b, mp_int *c) {
  if (larger(a, b) < large) return tcl_sub(a, b, c);
  return counted<tcl_sub>(larger(a, b), a, b, c);
}

// A product's own work is counted by the calls it makes on its parts (Toom-Cook and Karatsuba
// recurse through these); its operands' digits stand for the call itself.
mp_err TclBN_mp_mul(const mp_int *a, const mp_int *b, mp_int *p) {
  if (larger(a, b) < large) return tcl_mul(a, b, p);
  return counted<tcl_mul>(a->used + b->used, a, b, p);
}

mp_err TclBN_mp_sqr(const mp_int *a, mp_int *b) {
  if (a->used < large) return tcl_sqr(a, b);
  return counted<tcl_sqr>(a->used, a, b);
}

mp_err TclBN_mp_add_d(const mp_int *a, mp_digit b, mp_int *c) {
  if (a->used < large) return tcl_add_d(a, b, c);
  return counted<tcl_add_d>(a->used, a, b, c);
}

mp_err TclBN_mp_mul_d(const mp_int *a, mp_digit b, mp_int *p) {
  if (a->used < large) return tcl_mul_d(a, b, p);
  return counted<tcl_mul_d>(a->used, a, b, p);
}

mp_err TclBN_mp_div_d(const mp_int *a, mp_digit b, mp_int *q, mp_digit *r) {
  if (a->used < large) return tcl_div_d(a, b, q, r);
  return counted<tcl_div_d>(a->used, a, b, q, r);
}

}  // extern "C"
