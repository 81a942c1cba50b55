/*
 * Loads the library with dlopen and drives its init, row and deinit functions by the server's
 * protocol, keeping what comes back for tests to check. A call site runs init once, then for each
 * row maps the arguments and a result buffer against unreadable pages, calls the row function and
 * copies the outcome before the buffer is unmapped. Errors take another path: the library calls
 * my_error or my_printf_error, which format the message and append it to one process-wide list.
 * That list grows until cleared, so a test clears it before the call whose reports it reads.
 */
#include "fake_host.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace fake_host {
namespace {

// The server's message templates for the numbers the library reports, as MariaDB words them.
struct ServerError {
  unsigned number;
  const char *text;
};
const ServerError server_errors[] = {
    {1053, "Server shutdown in progress"},
    {1317, "Query execution was interrupted"},
    {1318, "Incorrect number of arguments for %s %s; expected %u, got %u"},
    {1927, "Connection was killed"},
    {1969, "Query execution was interrupted (max_statement_time exceeded)"},
    {1970, "Slave log event execution was interrupted (slave_max_statement_time exceeded)"},
    {3024, "Query execution was interrupted, maximum statement execution time exceeded"},
};

const char *message_template(unsigned number) {
  for (const auto &e : server_errors)
    if (e.number == number) return e.text;
  // A number without a template passes the caller's first argument through, so 1105 with a text is
  // recorded as that text.
  return "%s";
}

std::mutex reports_mutex;
std::vector<Report> reported;

void record(unsigned number, unsigned long flags, const char *format, va_list ap) {
  char text[4096];
  // A longer message is cut to 4095 bytes. Formatting comes before the lock, which is held only
  // for the append.
  vsnprintf(text, sizeof text, format, ap);
  std::lock_guard<std::mutex> lock(reports_mutex);
  reported.push_back({number, flags, format, text});
}

// The library's entry points, looked up by name as the server does.
struct Library {
  void *handle;
  char (*init)(UDF_INIT *, UDF_ARGS *, char *);
  char *(*row)(UDF_INIT *, UDF_ARGS *, char *, unsigned long *, char *, char *);
  void (*deinit)(UDF_INIT *);
};

void *must_find(void *handle, const char *name) {
  void *symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    fprintf(stderr, "fake host: %s not found\n", name);
    abort();
  }
  return symbol;
}

Library load(const char *path) {
  // RTLD_NOW makes an unresolved function such as my_error fail here, with dlerror's text, and not
  // in the middle of a row; RTLD_LOCAL keeps this build's names from serving a library loaded
  // later.
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "fake host: %s\n", dlerror());
    abort();
  }
  return Library{handle, reinterpret_cast<decltype(Library::init)>(must_find(handle, "TCL_init")),
                 reinterpret_cast<decltype(Library::row)>(must_find(handle, "TCL")),
                 reinterpret_cast<decltype(Library::deinit)>(must_find(handle, "TCL_deinit"))};
}

const Library &library() {
  // TCL_UDF_LIBRARY names another build to load, for comparing builds in benchmarks.
  static const Library lib = load(std::getenv("TCL_UDF_LIBRARY") != nullptr ? std::getenv("TCL_UDF_LIBRARY") : TCL_UDF_PATH);
  return lib;
}

// Another library, loaded beside the first (CallSite's library_path), once per path.
const Library &library(const char *path) {
  static std::mutex lock;
  static std::vector<std::pair<std::string, Library>> others;
  const std::lock_guard<std::mutex> hold(lock);
  for (const auto &o : others)
    if (o.first == path) return o.second;
  others.emplace_back(path, load(path));
  return others.back().second;
}

const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
constexpr size_t result_buffer_size = 256;  // the server's MAX_FIELD_WIDTH
constexpr unsigned char fill = 0xA5;

}  // namespace

const std::vector<Report> &reports() { return reported; }
void clear_reports() { reported.clear(); }

char *map_flush(const std::string &bytes, std::pair<void *, size_t> *mapping) {
  // Whole pages for the bytes, plus one to protect. With 4096-byte pages, 256 bytes take 4096 +
  // 4096: the guard starts at base + 4096 and the data at base + 3840, so reading byte 256 faults.
  // No bytes at all take the guard page alone, and the pointer returned is not null but faults on
  // the first read.
  const size_t size = (bytes.size() + page - 1) / page * page + page;
  void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) abort();
  char *guard = static_cast<char *>(base) + size - page;
  mprotect(guard, page, PROT_NONE);
  *mapping = {base, size};
  char *start = guard - bytes.size();
  memcpy(start, bytes.data(), bytes.size());
  return start;
}

void unmap_flush(std::pair<void *, size_t> mapping) { munmap(mapping.first, mapping.second); }

CallSite::CallSite(unsigned arg_count, Item_result type, const char *library_path)
    : lib(library_path != nullptr ? &library(library_path) : &library()), types(arg_count, type), pointers(arg_count, nullptr), lengths(arg_count, 0),
      maybe_null(arg_count, 1) {
  // The library sees the vectors' own storage through args, so they must keep their size for the
  // life of the call site.
  args.arg_count = arg_count;
  args.arg_type = types.data();
  args.args = pointers.data();
  args.lengths = lengths.data();
  args.maybe_null = maybe_null.data();
  // The server's own guesses, which TCL_init must set: maybe_null is 1 for a loadable function,
  // const_item 1 when every argument is a constant.
  initid.max_length = 12345;
  initid.maybe_null = 1;
  initid.const_item = 1;
  initid.decimals = 31;
  memset(message, 'm', sizeof message);
  accepted = static_cast<const Library *>(lib)->init(&initid, &args, message) == 0;
  message_untouched = true;
  for (char c : message) message_untouched = message_untouched && c == 'm';
}

CallSite::~CallSite() {
  deinit();
  release_pages();
}

void CallSite::deinit() {
  // Only an accepted init is paired with a deinit, and clearing the flag keeps the destructor from
  // making a second call after an early one.
  if (accepted) static_cast<const Library *>(lib)->deinit(&initid);
  accepted = false;
}

void CallSite::release_pages() {
  for (const auto &m : pages) unmap_flush(m);
  pages.clear();
}

void CallSite::place(const std::vector<Value> &values) {
  // This unmaps the previous row's arguments, so values needs one entry for each argument: a
  // pointer without a new value would still lead to the old mapping. NULL becomes a null pointer,
  // an empty string a non-null pointer with length 0.
  release_pages();
  for (size_t i = 0; i < values.size() && i < pointers.size(); i++) {
    if (values[i]) {
      pages.emplace_back();
      pointers[i] = map_flush(*values[i], &pages.back());
      lengths[i] = values[i]->size();
    } else {
      pointers[i] = nullptr;
      lengths[i] = 0;
    }
  }
}

unsigned long CallSite::call(char *buffer) {
  unsigned long length = 0;
  char is_null = 0, error = 0;
  static_cast<const Library *>(lib)->row(&initid, &args, buffer, &length, &is_null, &error);
  return error != 0 || is_null != 0 ? ~0UL : length;
}

Row CallSite::row(const std::vector<Value> &values) {
  place(values);
  std::pair<void *, size_t> buffer_pages;
  char *buffer = map_flush(std::string(result_buffer_size, static_cast<char>(fill)), &buffer_pages);

  Row r{};
  // Values a correct call must overwrite: a field the library leaves alone shows up as 99999 or 7,
  // and a length of 99999 also fails the range check below, so nothing is copied.
  r.length = 99999;
  r.is_null = 7;
  r.error = 7;
  char *out = static_cast<const Library *>(lib)->row(&initid, &args, buffer, &r.length, &r.is_null, &r.error);
  r.returned_result = out == buffer;
  if (out != nullptr && r.length <= result_buffer_size) {
    r.value.assign(out, r.length);
    // At length 256 the next byte would lie on the unreadable page, so it is looked at only for
    // shorter results.
    r.terminated = r.length < result_buffer_size && out[r.length] == 0;
  }
  for (size_t i = 0; i < result_buffer_size; i++)
    r.buffer_bytes_written += static_cast<unsigned char>(buffer[i]) != fill;
  unmap_flush(buffer_pages);
  return r;
}

void on_server_thread(const std::function<void()> &fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 299008);
  pthread_t thread;
  auto call = [](void *f) -> void * {
    (*static_cast<const std::function<void()> *>(f))();
    return nullptr;
  };
  // Handing over fn's address is enough because the join below outlasts its use.
  if (pthread_create(&thread, &attr, call, const_cast<std::function<void()> *>(&fn)) != 0) abort();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

void unload_library() { dlclose(library().handle); }

void deinit(UDF_INIT *initid) { library().deinit(initid); }

std::string select_tcl(const std::vector<Value> &values) {
  clear_reports();
  CallSite site(static_cast<unsigned>(values.size()));
  if (!site.prepared()) return "ERROR " + std::to_string(reports().at(0).number) + ": " + reports().at(0).message;
  Row r = site.row(values);
  if (!r.returned_result) return "ERROR " + std::to_string(reports().at(0).number) + ": " + reports().at(0).message;
  return r.value;
}

}  // namespace fake_host

// The server's error functions, which the library leaves for the host to supply.
extern "C" __attribute__((visibility("default"))) void my_error(unsigned int nr, unsigned long flags, ...) {
  va_list ap;
  va_start(ap, flags);
  // The number alone picks the template, so the arguments must fit it: 1318 takes two strings,
  // then two unsigned numbers.
  fake_host::record(nr, flags, fake_host::message_template(nr), ap);
  va_end(ap);
}

extern "C" __attribute__((visibility("default"))) void my_printf_error(unsigned int nr, const char *format,
                                                                       unsigned long flags, ...) {
  va_list ap;
  va_start(ap, flags);
  fake_host::record(nr, flags, format, ap);
  va_end(ap);
}
