#pragma once

// The one Qt application of a ui test program. Qt runs on the main queue's thread, as in the application:
// the application object is made there by the first test that needs it and kept until the process ends,
// so no test depends on which one ran first or on the thread it ran on.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "runtime/SerialQueue.h"

namespace qv::test {

// Call on the main queue.
inline QApplication& qtApplication() {
  if (!mainQueue()->isCurrent()) {
    std::fputs("the Qt application is made on the main queue only\n", stderr);
    std::abort();
  }
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "qv-ui-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs `f` on the main queue, with the application made, and gives its result. For tests on real time;
// a test on virtual time uses runBlockingOn.
template <class F>
auto onQtThread(F f) -> std::invoke_result_t<F&> {
  return mainQueue()->syncResult([&] {
    (void)qtApplication();
    return f();
  });
}

}  // namespace qv::test
