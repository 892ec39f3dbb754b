#pragma once

// What the workspace's reads and its front watch share: the connection with its atoms, and one read on it.
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/X11FrontWindow.h"
#include "platform/linux/X11Workspace.h"
#include "platform/linux/XcbHandles.h"
#include "platform/linux/XcbRoundTrip.h"

namespace qv::platform::x11 {

struct X11Workspace::Connection {
  xcb::Connection handle;
  xcb_window_t root = XCB_WINDOW_NONE;  // the default screen's
  std::vector<xcb_window_t> roots;      // every screen's, in screen order
  xcb_atom_t activeWindow = XCB_ATOM_NONE;
  xcb_atom_t wmState = XCB_ATOM_NONE;
  xcb_atom_t wmPid = XCB_ATOM_NONE;
  xcb_atom_t wmName = XCB_ATOM_NONE;  // _NET_WM_NAME
  xcb_atom_t utf8 = XCB_ATOM_NONE;
  bool hasResource = false;  // the X-Resource extension, 1.2 or later, is there
  FrontAtoms front;          // what the front rule asks about
  xcb::StallMark stall;      // set when a reply missed its deadline

  xcb_connection_t* get() const { return handle.get(); }
};

// One read of the workspace: every round trip on the shared connection ends by one deadline, and a missed
// one marks the connection for replacement.
class WorkspaceRead {
 public:
  // Bounds of what is walked of the window tree.
  static constexpr std::size_t kMaxTopLevels = 4096;
  static constexpr std::size_t kMaxScreens = 16;
  static constexpr std::size_t kMaxFrameChildren = 64;
  static constexpr int kMaxTreeDepth = 64;
  static constexpr std::uint32_t kMaxTitleLongs = 1024;  // 4 KiB of title

  WorkspaceRead(const std::shared_ptr<X11Workspace::Connection>& connection, double deadline)
      : connection_(connection),
        trips_(connection->get(), deadline),
        root(connection->root),
        roots(connection->roots),
        front(connection->front),
        activeWindow(connection->activeWindow),
        wmState(connection->wmState),
        wmPid(connection->wmPid),
        wmName(connection->wmName),
        utf8(connection->utf8),
        hasResource(connection->hasResource) {}
  ~WorkspaceRead() {
    if (trips_.stalled()) connection_->stall.mark(connection_->get());
  }
  WorkspaceRead(const WorkspaceRead&) = delete;
  WorkspaceRead& operator=(const WorkspaceRead&) = delete;

  xcb_connection_t* get() const { return connection_->get(); }
  xcb::RoundTrips& trips() const { return trips_; }
  template <class T, class Cookie>
  xcb::Reply<T> reply(Cookie cookie) const {
    return trips_.reply<T>(cookie);
  }

  xcb_get_property_cookie_t askWmState(xcb_window_t window) const {
    return xcb_get_property(get(), 0, window, wmState, wmState, 0, 1);
  }
  // The WM_STATE value of a window; none when the window manager never marked it as a client.
  std::optional<std::uint32_t> wmStateOf(xcb_get_property_cookie_t cookie) const {
    auto reply = this->reply<xcb_get_property_reply_t>(cookie);
    if (!reply || reply->type != wmState || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4)
      return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  }
  std::optional<std::uint32_t> wmStateOf(xcb_window_t window) const { return wmStateOf(askWmState(window)); }

  // The window's parent and children; none when the window is gone.
  struct Tree {
    xcb_window_t parent = XCB_WINDOW_NONE;
    std::vector<xcb_window_t> children;
  };
  std::optional<Tree> tree(xcb_query_tree_cookie_t cookie, std::size_t maxChildren) const {
    auto reply = this->reply<xcb_query_tree_reply_t>(cookie);
    if (!reply) return std::nullopt;
    const xcb_window_t* kids = xcb_query_tree_children(reply.get());
    const auto count = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(0, xcb_query_tree_children_length(reply.get()))), maxChildren);
    return Tree{reply->parent, std::vector<xcb_window_t>(kids, kids + count)};
  }
  std::optional<Tree> tree(xcb_window_t window, std::size_t maxChildren) const {
    return tree(xcb_query_tree(get(), window), maxChildren);
  }

  // The window's title: _NET_WM_NAME, else WM_NAME; none when it has neither. It names the window among
  // a browser's own, never the program.
  std::optional<std::string> windowTitle(xcb_window_t window) const {
    for (const auto& [property, type] :
         {std::pair{wmName, utf8}, std::pair{xcb_atom_t{XCB_ATOM_WM_NAME}, xcb_atom_t{XCB_ATOM_STRING}}}) {
      auto reply = this->reply<xcb_get_property_reply_t>(
          xcb_get_property(get(), 0, window, property, type, 0, kMaxTitleLongs));
      if (!reply || reply->type != type || reply->format != 8) continue;
      const int length = xcb_get_property_value_length(reply.get());
      if (length <= 0) continue;
      return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                         static_cast<std::size_t>(length));
    }
    return std::nullopt;
  }

  xcb_window_t activeWindowOf() const {
    auto reply = this->reply<xcb_get_property_reply_t>(
        xcb_get_property(get(), 0, root, activeWindow, XCB_ATOM_WINDOW, 0, 1));
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4) {
      return XCB_WINDOW_NONE;
    }
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  }

  // The window and its ancestors up to the top-level (the child of a root), innermost first, and that
  // root in `under` when given; empty when the window is gone or is no descendant of a root.
  std::vector<xcb_window_t> chainToTop(xcb_window_t window, xcb_window_t* under = nullptr) const {
    std::vector<xcb_window_t> chain;
    for (int depth = 0; depth < kMaxTreeDepth && window != XCB_WINDOW_NONE; ++depth) {
      if (std::find(roots.begin(), roots.end(), window) != roots.end()) {
        if (under) *under = window;
        return chain;
      }
      chain.push_back(window);
      const auto up = tree(window, 0);
      if (!up) return {};
      window = up->parent;
    }
    return {};
  }

  // The process of the client that made `window`, as the server knows it; 0 when it cannot tell.
  std::int64_t serverPid(xcb_window_t window) const {
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto reply = this->reply<xcb_res_query_client_ids_reply_t>(xcb_res_query_client_ids(get(), 1, &spec));
    if (!reply) return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
      if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
      if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
      return static_cast<std::int64_t>(*xcb_res_client_id_value_value(it.data));
    }
    return 0;
  }

  // The processes of every local client of the server, but for the server's own (resource base 0);
  // empty without X-Resource.
  std::vector<std::int64_t> clientPids() const {
    if (!hasResource) return {};
    xcb_res_client_id_spec_t spec{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto reply = this->reply<xcb_res_query_client_ids_reply_t>(xcb_res_query_client_ids(get(), 1, &spec));
    std::vector<std::int64_t> pids;
    if (!reply) return pids;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
      if (it.data->spec.client == 0 || xcb_res_client_id_value_value_length(it.data) < 1) continue;
      pids.push_back(static_cast<std::int64_t>(*xcb_res_client_id_value_value(it.data)));
    }
    return pids;
  }

  // The window's process. A server with X-Resource knows every local client, so a window it cannot name
  // belongs to no local process, whatever the window claims; only without it is the claim all there is.
  std::int64_t pidOf(xcb_window_t window) const {
    if (hasResource) return serverPid(window);
    auto reply = this->reply<xcb_get_property_reply_t>(
        xcb_get_property(get(), 0, window, wmPid, XCB_ATOM_CARDINAL, 0, 1));
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4) {
      return 0;
    }
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  }

 private:
  std::shared_ptr<X11Workspace::Connection> connection_;
  mutable xcb::RoundTrips trips_;

 public:
  const xcb_window_t root;
  const std::vector<xcb_window_t>& roots;
  const FrontAtoms& front;
  const xcb_atom_t activeWindow, wmState, wmPid, wmName, utf8;
  const bool hasResource;
};

// The managed client of the window the student sees in front (see FrontRule): the one holding the input
// focus when it is seen, else the topmost seen window under the pointer or over most of the screen.
std::optional<xcb_window_t> frontClient(const WorkspaceRead& c);

// A new connection with its atoms, marked when the server did not answer in time; null when the display
// cannot be opened.
std::shared_ptr<X11Workspace::Connection> openWorkspaceConnection(const std::string& display);

}  // namespace qv::platform::x11
