#pragma once

struct xcb_connection_t;

namespace qv {

// The X connection of the running Qt application, for the platform to reach the windows Qt makes in
// order; null when Qt does not run on X11.
xcb_connection_t* qtX11Connection();

}  // namespace qv
