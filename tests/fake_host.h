// A small stand-in for the server: it loads tcl_udf.so the way the server does, prepares call
// sites from SQL values, hands each argument over flush against an unreadable page, supplies the
// 256-byte result buffer (also flush against one) and records every error the library reports.
#ifndef TCL_UDF_FAKE_HOST_H
#define TCL_UDF_FAKE_HOST_H

#include "tcl_udf.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fake_host {

// One SQL value: text, or std::nullopt for NULL.
using Value = std::optional<std::string>;

// One call of my_error or my_printf_error, with the message as the server would format it.
struct Report {
  unsigned number;
  unsigned long flags;
  std::string format;   // the template (my_error) or the format argument (my_printf_error)
  std::string message;
};

// Everything reported since the last clear_reports().
const std::vector<Report> &reports();
void clear_reports();

// What one row gave back.
struct Row {
  bool returned_result;  // TCL returned the buffer (rather than a null pointer)
  std::string value;     // `length` bytes of the buffer
  unsigned long length;
  char is_null;
  char error;
  bool terminated;       // the byte after the value is 0
  int buffer_bytes_written;  // how many of the 256 buffer bytes changed
};

// A call site: TCL_init on construction (see prepared()), TCL_deinit on destruction. Of the
// library the process loaded first, or of the one at library_path, loaded beside it.
struct CallSite {
  explicit CallSite(unsigned arg_count, Item_result type = STRING_RESULT, const char *library_path = nullptr);
  ~CallSite();
  CallSite(const CallSite &) = delete;
  CallSite &operator=(const CallSite &) = delete;

  bool prepared() const { return accepted; }
  Row row(const std::vector<Value> &values);
  // The same in two steps, for benchmarks: place a row's values once, then call TCL on them
  // as often as wanted. call() returns the result's length, or ~0 after an error.
  void place(const std::vector<Value> &values);
  unsigned long call(char *buffer);
  void deinit();  // ends the call site early, as the server does after the last row

  const void *lib;  // the library's entry points
  UDF_INIT initid{};
  UDF_ARGS args{};
  std::vector<Item_result> types;
  std::vector<char *> pointers;
  std::vector<unsigned long> lengths;
  std::vector<char> maybe_null;
  char message[512];
  bool message_untouched = false;  // the message buffer held its fill pattern after TCL_init
  bool accepted = false;

 private:
  std::vector<std::pair<void *, size_t>> pages;  // argument mappings of the current row
  void release_pages();
};

// Runs fn on a new thread with the server's default stack (thread_stack = 299008 bytes), as
// the server runs a statement, and waits for it.
void on_server_thread(const std::function<void()> &fn);

// Closes the library as DROP FUNCTION does; no call site may be used afterwards.
void unload_library();

// The kill state the library sees (fake_kill.cc): thd_kill_level gives `level` (0 not killed,
// 50 soft, 100 hard) and THD::killed_errno gives `reason`.
void set_kill(int level, unsigned reason = 1317);
// How often the library looked at the kill state, and how often not from the thread's own stack.
int kill_checks();
int kill_checks_off_stack();

// Starts the next statement in the calling thread's session (fake_kill.cc): its query id changes.
void next_statement();
// Goes back to the previous statement's query id.
void previous_statement();

// Calls the library's TCL_deinit directly, for records the server never prepared.
void deinit(UDF_INIT *initid);

// SELECT TCL(values...): one call site, one row. Returns the value, or "ERROR <n>: <message>".
std::string select_tcl(const std::vector<Value> &values);

// Stores `bytes` so that its last byte sits just before an unreadable page. Free with unmap_flush.
char *map_flush(const std::string &bytes, std::pair<void *, size_t> *mapping);
void unmap_flush(std::pair<void *, size_t> mapping);

}  // namespace fake_host

#endif
