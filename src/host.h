/* The server the library runs in, as the library sees it: MariaDB or MySQL, on Linux or Windows.
 *
 * This is the one place that knows them apart. The library links nothing of the server's: what
 * it needs (the error functions, the kill state, which statement is running) is looked up in
 * the running process once, at start-up, so that one build loads into every server. What a
 * server does not export is not used, and the function works without it.
 *
 * The records of the loadable-function protocol are declared here as the servers lay them out.
 * The client library's headers declare UDF_INIT.max_length as unsigned int; every server has
 * unsigned long (the same width on Windows, wider on Linux), and so do we. */
#ifndef TCL_UDF_HOST_H
#define TCL_UDF_HOST_H

enum Item_result { STRING_RESULT = 0, REAL_RESULT, INT_RESULT, ROW_RESULT, DECIMAL_RESULT, TIME_RESULT };

// The server's per-call-site record.
struct UDF_INIT {
  char maybe_null;           // 1 if the value may be NULL
  unsigned int decimals;     // for REAL results
  unsigned long max_length;  // the most bytes a string result has
  char *ptr;                 // the function's own data
  char const_item;           // 1 if every row has the same value
  void *extension;
};

// The server's description of the arguments, refilled before every row.
struct UDF_ARGS {
  unsigned int arg_count;
  enum Item_result *arg_type;
  char **args;             // each argument's bytes (not zero-terminated), or null for NULL
  unsigned long *lengths;  // each argument's length in bytes
  char *maybe_null;
  const char **attributes;
  unsigned long *attribute_lengths;
  void *extension;
};

namespace host {

// The server error numbers TCL reports, as both families number them where they have them.
constexpr unsigned ER_UNKNOWN_ERROR = 1105;
constexpr unsigned ER_SERVER_SHUTDOWN = 1053;
constexpr unsigned ER_QUERY_INTERRUPTED = 1317;
constexpr unsigned ER_SP_WRONG_NO_OF_ARGS = 1318;
constexpr unsigned ER_CONNECTION_KILLED = 1927;        // MariaDB
constexpr unsigned ER_STATEMENT_TIMEOUT = 1969;        // MariaDB's max_statement_time
constexpr unsigned ER_SLAVE_STATEMENT_TIMEOUT = 1970;  // MariaDB
constexpr unsigned ER_QUERY_TIMEOUT = 3024;            // MySQL's max_execution_time

// Looks up the server's functions in the running process. Call once, before anything below.
void resolve();

// The server's my_error(number, 0, args...) and my_printf_error(number, format, 0, args...).
// Each returns false, reporting nothing, where the server exports no such function.
bool my_error(unsigned number, const char *a, const char *b, unsigned c, unsigned d);
bool my_error(unsigned number);
bool my_printf_error(unsigned number, const char *text);  // with the format "%s"

// Whether the server tells loadable functions that a statement is being killed.
bool tells_kills();

// Whether the calling thread's statement is being killed. If so and reason is given, it gets the
// server's error number for why (1317 where the server does not say; 0 where it counts the
// interruption as no error, as MariaDB does for LIMIT ROWS EXAMINED). Calls into the server, which
// may measure its stack: call it on the thread's own stack.
bool killed(unsigned *reason);

// A number that differs between two statements of the calling thread's session, or 0 where the
// server does not tell (or the thread runs no statement). Cheap: it is asked on every row.
unsigned long long statement();

// The calling thread's session's max_allowed_packet (the most bytes the server sends as one
// value), or 0 where the server does not tell. Calls into the server (MariaDB's variable lookup,
// MySQL's component registry), which takes a few of its locks: call it on the thread's own stack,
// and only where the answer matters.
unsigned long long max_allowed_packet();

}  // namespace host

#endif
