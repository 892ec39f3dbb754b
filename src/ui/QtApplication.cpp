#include "ui/QtApplication.h"

#include <QCoreApplication>

#include "runtime/SerialQueue.h"

namespace qv {

void QtApplication::setActivationPolicy(ActivationPolicy) {}

void QtApplication::quit() {
  // From the loop, so that a quit asked for during the launch still ends it.
  mainQueue()->async([] { QCoreApplication::exit(0); });
}

}  // namespace qv
