#include "ui/QtX11Connection.h"

#include <QGuiApplication>

namespace qv {

xcb_connection_t* qtX11Connection() {
#if QT_CONFIG(xcb)
  if (qGuiApp == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) return x11->connection();
#endif
  return nullptr;
}

}  // namespace qv
