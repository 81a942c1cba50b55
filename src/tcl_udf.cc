/*
 * TCL(script, arg...): evaluates a Tcl script inside the server and returns its
 * result as the row's value, cut to 255 bytes. TCL_LONG(script, arg...) is the same
 * with the whole result (TCL_LONG_init, TCL_LONG and TCL_LONG_deinit, at the end).
 *
 * The server drives each call site (one occurrence of TCL in a statement, a generated
 * column or a DEFAULT) through three entry points:
 *   TCL_init    once, before the first row: checks the arguments, fixes the
 *               result's properties and creates the call site's interpreter;
 *   TCL         once per row: evaluates the script with the other arguments in
 *               the Tcl list variable `args`;
 *   TCL_deinit  once, after the last row: deletes the interpreter.
 * The interpreter lives in UDF_INIT.ptr, with the thread and statement it was made for
 * (interp_owner.h), so whatever a script leaves in it (procs, globals) is there on the
 * next row of the same call site in the same statement and nowhere else.
 *
 * Every Tcl call that can run a script (traces included) runs on the thread's private stack
 * (private_stack.h), since it can recurse deeper than the server's stack allows: creating,
 * evaluating in and deleting interpreters. Three run no script and need little stack, and stay on
 * the server's stack: Tcl's process start-up (interp_guard::start), the result's conversion for
 * the client (tcl_text::to_client) and Tcl_FinalizeThread at the thread's end (interp_owner).
 * Calls back into the server (my_error, my_printf_error, the kill state) stay there too. Where
 * memory is short, Tcl never runs on the server's stack instead: a call site that cannot have its
 * private stack, or the memory to make its interpreter, fails in TCL_init with an error, and so
 * does a row; a making of an interpreter that makes Tcl panic is abandoned. A row
 * that nests deeper than the private stack holds fails in Tcl's own error (guards.h). A row that
 * makes Tcl panic, or overflows the stack where no check looked, is abandoned there
 * (private_stack::run_abandonable) and ends in an error: its interpreter is kept, its channels
 * closed and its programs stopped (killable_channels::abandon). A kill abandons nothing: Tcl's
 * long loops stop through its own error path (guards.h).
 */
#include "tcl_udf.h"

#include <tcl.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "heap.h"
#include "host.h"
#include "interp_guard.h"
#include "interp_owner.h"
#include "kill_check.h"
#include "killable_channels.h"
#include "private_stack.h"
#include "tcl_text.h"

namespace {

// What the server offers is looked up once per loaded library, before it is used, and Tcl's
// process start-up runs once, before any interpreter exists.
std::once_flag host_found;
std::once_flag tcl_started;

// The server's result buffer holds at least 256 bytes: 255 of text and the zero after it.
constexpr unsigned long result_limit = 255;

// Returns argument i as a new Tcl value in Tcl's form; an SQL NULL (null pointer) becomes "".
Tcl_Obj *arg_value(const UDF_ARGS *args, unsigned i) {
  if (args->args[i] == nullptr) return Tcl_NewObj();
  return tcl_text::value(args->args[i], args->lengths[i]);
}

// The trusted library (tcl_udf_safe, built with TCL_UDF_TRUSTED) differs from the full one in this
// alone: its call sites' interpreters are safe ones.
#ifdef TCL_UDF_TRUSTED
void create_interp(void *made) {
  auto **out = static_cast<Tcl_Interp **>(made);
  *out = interp_guard::create_trusted(out);
}
#else
void create_interp(void *made) {
  auto **out = static_cast<Tcl_Interp **>(made);
  *out = interp_guard::create(out);
}
#endif

// The server formats its error messages into this many bytes, the zero included.
constexpr size_t message_size = 512;

// Writes one line to the server's error log for work left mid-way (`what`: "a row was
// abandoned"): why, and how much the process's heap holds now that its interpreter is kept (the
// work's share of it unknown). Runs on the thread's own stack.
void log_abandonment(const char *what, const char *why) {
  const unsigned long long mb = heap::in_use() >> 20;
  std::fprintf(stderr, "TCL: %s, its interpreter kept, the heap holding %llu MB: %s\n", what, mb, why);
  std::fflush(stderr);
}

// Returns a new interpreter, fit to run in the server, owned by the calling thread; or null after
// reporting why there is none, with the same text in `message` (message_size bytes) where that is
// given. None is made where the server has no memory to spare (the heap's reserve cannot be held)
// or the thread cannot have its private stack; one whose making makes Tcl panic (out of memory)
// is abandoned half made. Tcl runs on the private stack.
Tcl_Interp *new_interp(char *message = nullptr) {
  Tcl_Interp *interp = nullptr;
  const char *failed = "the server has no memory to spare";
  if (heap::hold_reserve()) {
    failed = private_stack::run_abandonable(create_interp, static_cast<void *>(&interp));
    if (failed == nullptr) return interp;
    if (failed != private_stack::no_stack) {
      if (interp != nullptr) {
        kill_check::forget(interp, true);
        killable_channels::abandon(killable_channels::family_of(interp));
      }
      interp_owner::making_abandoned();
      log_abandonment("making an interpreter was abandoned", failed);
    }
  }
  char text[message_size];
  std::snprintf(text, sizeof text, "not enough memory for a Tcl interpreter: %s", failed);
  host::my_printf_error(host::ER_UNKNOWN_ERROR, text);
  if (message != nullptr) std::snprintf(message, message_size, "%s", text);
  return nullptr;
}

const char *const abandoned_before =
    "an earlier row of this TCL call was abandoned in this statement: its later rows are not run";

// One row's Tcl work: in are interp, args and message (message_size bytes); out are the completion
// code and either the result, valid until the next call, or in message the text to report (the
// error trace) as the client gets it.
struct Evaluation {
  Tcl_Interp *interp;
  const UDF_ARGS *args;
  char *message;
  int code;
  tcl_text::Result result;
};

// Evaluates script[0, length) turned into Tcl's form (zero-terminated too). Returns Tcl's
// completion code.
int eval_converted(Tcl_Interp *interp, const char *bytes, size_t length) {
  Tcl_DString script;
  Tcl_DStringInit(&script);
  tcl_text::append_for_tcl(bytes, length, &script);
  const int code = Tcl_EvalEx(interp, Tcl_DStringValue(&script), Tcl_DStringLength(&script), 0);
  Tcl_DStringFree(&script);
  return code;
}

void evaluate(void *job) {
  auto *e = static_cast<Evaluation *>(job);
  const UDF_ARGS *args = e->args;
  Tcl_Obj *list = Tcl_NewObj();
  for (unsigned i = 1; i < args->arg_count; i++)
    Tcl_ListObjAppendElement(nullptr, list, arg_value(args, i));
  // No proc is active between rows, so this is the global `args`.
  Tcl_SetVar2Ex(e->interp, "args", nullptr, list, 0);

  // An SQL NULL script is the empty script. Tcl's parser may read the byte after the end it
  // is given (an unclosed quote makes it look), so it gets a zero-terminated copy: on this
  // (private) stack when small, from Tcl's allocator when not.
  const int script_length = args->args[0] != nullptr ? static_cast<int>(args->lengths[0]) : 0;
  if (script_length > 0 && tcl_text::needs_tcl_form(args->args[0], args->lengths[0])) {
    e->code = eval_converted(e->interp, args->args[0], args->lengths[0]);
  } else {
    char small[4096];
    char *script = script_length < static_cast<int>(sizeof small)
                       ? small
                       : Tcl_Alloc(static_cast<unsigned>(script_length) + 1);
    if (script_length > 0) std::memcpy(script, args->args[0], static_cast<size_t>(script_length));
    script[script_length] = 0;
    e->code = Tcl_EvalEx(e->interp, script, script_length, 0);
    if (script != small) Tcl_Free(script);
  }
  if (e->code == TCL_ERROR) {
    const char *text = Tcl_GetVar(e->interp, "errorInfo", 0);
    if (text == nullptr) text = Tcl_GetStringResult(e->interp);
    tcl_text::message_to_client(text, e->message, message_size);
  } else {
    e->result = tcl_text::result(Tcl_GetObjResult(e->interp));
  }
}

// Reports why the server interrupted the statement: in the server's own words where those take
// no arguments, else under the server's number with a plain text (max_session_mem_used's message,
// say, names an option that only the server knows). 0 is an interruption the server counts as
// no error (LIMIT ROWS EXAMINED).
void report_interruption(unsigned reason) {
  switch (reason) {
    case 0:
      return;
    case host::ER_QUERY_INTERRUPTED:
    case host::ER_STATEMENT_TIMEOUT:
    case host::ER_SLAVE_STATEMENT_TIMEOUT:
    case host::ER_QUERY_TIMEOUT:
    case host::ER_SERVER_SHUTDOWN:
    case host::ER_CONNECTION_KILLED:
      host::my_error(reason);
      return;
    default:
      host::my_printf_error(reason, "Query execution was interrupted");
  }
}

// Tcl counts a value's bytes in an int. Returns whether an argument is longer than that, after
// reporting 1105 naming it. (The servers' packet limit of 1 GB keeps them shorter today.)
bool refuse_too_long(const UDF_ARGS *args) {
  unsigned long any = 0;
  for (unsigned i = 0; i < args->arg_count; i++) any |= args->lengths[i];
  if (any <= static_cast<unsigned long>(INT_MAX)) return false;
  for (unsigned i = 0; i < args->arg_count; i++) {
    if (args->args[i] == nullptr || args->lengths[i] <= static_cast<unsigned long>(INT_MAX)) continue;
    char text[96];
    if (i == 0)
      std::snprintf(text, sizeof text, "the script is longer than Tcl takes (%d bytes)", INT_MAX);
    else
      std::snprintf(text, sizeof text, "argument %u is longer than Tcl takes (%d bytes)", i + 1, INT_MAX);
    host::my_printf_error(host::ER_UNKNOWN_ERROR, text);
    return true;
  }
  return false;
}

// Prepares a call site of function `name` whose results have at most max_length bytes: as
// TCL_init below.
char init_site(UDF_INIT *initid, UDF_ARGS *args, char *message, const char *name, unsigned long max_length) {
  if (args->arg_count < 1) {
    std::call_once(host_found, host::resolve);
    host::my_error(host::ER_SP_WRONG_NO_OF_ARGS, "FUNCTION", name, 1U, args->arg_count);
    // The server shows the message buffer too (its "Can't initialize function" note), or alone
    // where it has no my_error: it holds MYSQL_ERRMSG_SIZE bytes.
    std::snprintf(message, 512, "Incorrect number of arguments for FUNCTION %s; expected 1, got %u", name,
                  args->arg_count);
    return 1;
  }
  initid->maybe_null = 0;
  initid->const_item = 0;
  initid->max_length = max_length;
  // The server then converts every argument to its text, numbers included.
  for (unsigned i = 0; i < args->arg_count; i++) args->arg_type[i] = STRING_RESULT;

  std::call_once(host_found, host::resolve);
  std::call_once(tcl_started, interp_guard::start);

  Tcl_Interp *interp = new_interp(message);
  if (interp == nullptr) return 1;
  initid->ptr = reinterpret_cast<char *>(interp_owner::adopt(interp));
  return 0;
}

// Evaluates the script for one row of call site `site`, as TCL below: true with e->result set, or
// false after reporting the row's error.
bool evaluate_row(interp_owner::Site *site, const UDF_ARGS *args, Evaluation *e) {
  if (refuse_too_long(args)) {
    return false;
  }
  // A stop is its own row's: an earlier one's, or one at an earlier statement's end, stops nothing here.
  kill_check::forget_stop();

  // A row on another thread or in a later statement than the interpreter was made for (a generated
  // column or DEFAULT of a cached table) starts afresh, as a new call site would.
  if (interp_owner::abandoned_in_statement(site)) {
    unsigned reason = 0;
    if (kill_check::killed(&reason))
      report_interruption(reason);
    else
      host::my_printf_error(host::ER_UNKNOWN_ERROR, abandoned_before);
    return false;
  }
  Tcl_Interp *interp = interp_owner::usable(site);
  if (interp == nullptr) {
    interp = new_interp();
    if (interp == nullptr) {
      return false;
    }
    interp_owner::renew(site, interp);
  }
  e->interp = interp;
  e->args = args;
  const char *abandoned = private_stack::run_abandonable(evaluate, e);
  if (abandoned == private_stack::no_stack) {  // nothing ran: the interpreter is as it was
    host::my_printf_error(host::ER_UNKNOWN_ERROR, abandoned);
    return false;
  }
  if (abandoned != nullptr) {
    // The interpreter stays as the row left it, never used or deleted again; the site's next row
    // gets a fresh one, as a new call site would.
    kill_check::forget(interp, true);
    killable_channels::abandon(killable_channels::family_of(interp));
    interp_owner::forget(site);
    log_abandonment("a row was abandoned", abandoned);
    // A row left because its statement was killed (or that failed so while killed) ends in the
    // server's error for the kill, which is final, as an interrupted row does.
    unsigned reason = 0;
    if (kill_check::killed(&reason)) {
      kill_check::note_killed();
      report_interruption(reason);
    } else {
      host::my_printf_error(host::ER_UNKNOWN_ERROR, abandoned);
    }
    return false;
  }
  // An interrupted script is not at fault, and a kill stands however the script took it (caught,
  // a child's stop returned as a result, a last long command): report why the server interrupted
  // it instead.
  unsigned reason = 0;
  if (kill_check::interrupted(interp, e->code == TCL_ERROR, &reason)) {
    kill_check::note_killed();  // the close of what the script left open then waits for nothing
    report_interruption(reason);
    return false;
  }
  if (e->code == TCL_ERROR) {
    host::my_printf_error(host::ER_UNKNOWN_ERROR, e->message);
    return false;
  }
  return true;
}

// What a row that failed (its error reported) gives the server: no value, as NULL. The server's
// error flag stays clear: the servers keep it set for the call site's life, and a call site of
// a generated column or a DEFAULT lives with its cached table, so every later row of every
// session would be NULL unevaluated; the reported error fails the row's statement all the same.
char *failed_row(char *is_null) {
  *is_null = 1;
  return nullptr;
}

// Ends call site `site`, as TCL_deinit below.
void end_site(interp_owner::Site *site) {
  if (site == nullptr) return;
  interp_owner::release(site);
  heap::give_back();
}

// A TCL_LONG call site: its interpreter's site, and the room that its rows' results are copied
// into for the client (malloc's, `room` bytes), kept until the next row or the site's end.
struct LongSite {
  interp_owner::Site *site;
  char *result;
  size_t room;
};

// A result of this many bytes fits in every session: no server's max_allowed_packet is smaller.
constexpr size_t fits_any_session = 1024;

// The most bytes a TCL_LONG result may have: the session's max_allowed_packet, or where the
// server does not tell, the most that any server allows for it (1 GB).
unsigned long long long_result_limit() {
  const unsigned long long limit = host::max_allowed_packet();
  return limit != 0 ? limit : 1ULL << 30;
}

// Reports a TCL_LONG result of `bytes` that is longer than `limit`.
void report_too_long(unsigned long long bytes, unsigned long long limit) {
  char text[160];
  std::snprintf(text, sizeof text, "TCL_LONG: the result has %llu bytes, more than max_allowed_packet (%llu)", bytes,
                limit);
  host::my_printf_error(host::ER_UNKNOWN_ERROR, text);
}

}  // namespace

/*
 * Prepares a call site. Returns 0 when it is ready, with its interpreter in
 * initid->ptr; returns 1 after reporting error 1318 when there is no script, and
 * then changes nothing but the message buffer; returns 1 after reporting 1105 "not enough
 * memory for a Tcl interpreter: ..." when none can be made. Errors go through my_error so
 * that the client sees the server's own text; the message buffer holds the same text, which
 * the server shows too (and alone, where it has no my_error).
 *
 * UDF_INIT fields written:
 *   maybe_null  0    the value is never NULL but for a failed row, which is an error
 *   const_item  0    every row is evaluated afresh
 *   max_length  255  the most result bytes TCL returns
 *   ptr              the call site's interpreter and its owner (interp_owner::Site)
 *
 * Side effects: the library's first call site looks up what the server offers and starts Tcl
 * for the process. Runs on the server's thread; the interpreter is made on its private stack.
 */
char TCL_init(UDF_INIT *initid, UDF_ARGS *args, char *message) {
  return init_site(initid, args, message, "TCL", result_limit);
}

/*
 * Evaluates the script for one row. Returns `result` holding the interpreter's
 * result, cut to max_length bytes and followed by a zero byte, with its length in
 * *length. After a Tcl error, reports 1105 with Tcl's error trace, sets *is_null (never
 * *error: see failed_row) and returns a null pointer without touching `result`; the same,
 * evaluating nothing, for an
 * argument longer than Tcl takes (2^31 - 1 bytes), or for a site whose earlier row in this
 * statement was abandoned.
 *
 * Arguments arrive as (pointer, length) pairs that need not end in a zero byte.
 * Their bytes and the result's go through as they are, but for the forms that Tcl
 * holds differently (tcl_text.h).
 */
char *TCL(UDF_INIT *initid, UDF_ARGS *args, char *result, unsigned long *length,
          char *is_null, char *error) {
  *is_null = 0;
  *error = 0;
  *length = 0;
  char message[message_size];
  Evaluation e{nullptr, nullptr, message, TCL_OK, {}};
  if (!evaluate_row(reinterpret_cast<interp_owner::Site *>(initid->ptr), args, &e)) return failed_row(is_null);
  *length = tcl_text::to_client(e.result, result, initid->max_length);
  result[*length] = 0;
  return result;
}

/* Ends the call site and clears initid->ptr; does nothing when there is none. Its interpreter is
 * deleted now, or, when another thread created it, by that thread (interp_owner.h). After a
 * thread's scripts touched much new memory, gives the heap's free memory back (heap.h). */
void TCL_deinit(UDF_INIT *initid) {
  auto *site = reinterpret_cast<interp_owner::Site *>(initid->ptr);
  initid->ptr = nullptr;
  end_site(site);
}

/*
 * TCL_LONG(script, arg...): TCL's call site, with results of any length the session can be sent
 * (its max_allowed_packet). The same as TCL_init but for max_length, the most a LONGBLOB holds,
 * which makes `CREATE TABLE ... AS SELECT` give the column that type; initid->ptr is a LongSite.
 */
char TCL_LONG_init(UDF_INIT *initid, UDF_ARGS *args, char *message) {
  if (init_site(initid, args, message, "TCL_LONG", 4294967295UL) != 0) return 1;
  auto *site = reinterpret_cast<interp_owner::Site *>(initid->ptr);
  initid->ptr = reinterpret_cast<char *>(new LongSite{site, nullptr, 0});
  return 0;
}

/*
 * Evaluates the script for one row as TCL does, and returns its whole result, in the client's
 * form, from the site's own room (the server's `result` buffer is not used: for a function declared
 * this long the servers promise it no size), valid until the site's next row.
 * A result longer than the session's max_allowed_packet is error 1105 that names both sizes, never
 * a cut value; the server is asked for that limit only for results longer than any session's.
 * Side effects: the room grows to the site's longest result so far.
 */
char *TCL_LONG(UDF_INIT *initid, UDF_ARGS *args, char * /*result*/, unsigned long *length,
               char *is_null, char *error) {
  *is_null = 0;
  *error = 0;
  *length = 0;
  auto *site = reinterpret_cast<LongSite *>(initid->ptr);
  char message[message_size];
  Evaluation e{nullptr, nullptr, message, TCL_OK, {}};
  if (!evaluate_row(site->site, args, &e)) return failed_row(is_null);
  // The client's form is never longer than Tcl's; a longer result without a form of Tcl's own
  // (tcl_text.h) is refused before any copy.
  const auto most = static_cast<size_t>(e.result.length);
  const unsigned long long limit = most > fits_any_session ? long_result_limit() : most;
  if (most > limit && !(e.result.text && tcl_text::may_hold_tcl_form(e.result.bytes, most))) {
    report_too_long(most, limit);
    return failed_row(is_null);
  }
  // Room for a zero after it keeps the result a C string, for what looks past its length.
  if (most + 1 > site->room) {
    char *grown = static_cast<char *>(std::realloc(site->result, most + 1));
    if (grown == nullptr) {
      host::my_printf_error(host::ER_UNKNOWN_ERROR, "TCL_LONG: out of memory for the result");
      return failed_row(is_null);
    }
    site->result = grown;
    site->room = most + 1;
  }
  const size_t n = tcl_text::to_client(e.result, site->result, most);
  if (n > limit) {
    report_too_long(n, limit);
    return failed_row(is_null);
  }
  site->result[n] = 0;
  *length = n;
  return site->result;
}

/* Ends the call site as TCL_deinit does, and frees its room. */
void TCL_LONG_deinit(UDF_INIT *initid) {
  auto *site = reinterpret_cast<LongSite *>(initid->ptr);
  initid->ptr = nullptr;
  if (site == nullptr) return;
  end_site(site->site);
  std::free(site->result);
  delete site;
}
