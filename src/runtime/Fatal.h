#pragma once

#include <cstdio>
#include <cstdlib>

#include "runtime/SerialQueue.h"

namespace qv {

// Stops the process with a message: for programming errors that must not pass silently in any build.
[[noreturn]] inline void fatal(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fatal: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

// `*pointer`, for a dependency that must be given: a null one stops the process with `what`.
template <class T>
T& checkedDeref(T* pointer, const char* what, const char* file, int line) {
  if (pointer == nullptr) fatal(what, file, line);
  return *pointer;
}

}  // namespace qv

// On in every build (unlike assert, which NDEBUG switches off).
#define QV_CHECK(condition, message)                            \
  do {                                                          \
    if (!(condition)) ::qv::fatal(message, __FILE__, __LINE__); \
  } while (false)

// The object `pointer` points to; a null `pointer` is a programming error.
#define QV_REQUIRED(pointer, message) ::qv::checkedDeref((pointer), (message), __FILE__, __LINE__)

// The top of a member that may only run on `queue` (a SerialQueue reference or pointer).
#define QV_CHECK_ON_QUEUE(queue) QV_CHECK((queue).isCurrent(), "called off its queue (" #queue ")")
