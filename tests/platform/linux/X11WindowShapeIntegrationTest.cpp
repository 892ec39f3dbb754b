// The window shape on a private Xvfb: a compositing manager is seen by its selection alone, and the shape
// set is the one the server keeps.
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/X11WindowShape.h"
#include "platform/linux/XcbHandles.h"
#include "support/Xvfb.h"

namespace qv::platform::x11 {
namespace {

// A plain unmapped window of `size` pixels square on the first screen.
xcb_window_t shapeTestWindow(xcb_connection_t* c, xcb_screen_t* screen, int size) {
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, static_cast<std::uint16_t>(size),
                    static_cast<std::uint16_t>(size), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    0, nullptr);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return window;
}

// The bounding shape the server keeps for `window`.
std::vector<ShapeRect> boundingShape(xcb_connection_t* c, xcb_window_t window) {
  xcb::Reply<xcb_shape_get_rectangles_reply_t> reply(
      xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_BOUNDING), nullptr));
  std::vector<ShapeRect> rects;
  if (!reply) return rects;
  const xcb_rectangle_t* list = xcb_shape_get_rectangles_rectangles(reply.get());
  for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply.get()); ++i) {
    rects.push_back(ShapeRect{list[i].x, list[i].y, list[i].width, list[i].height});
  }
  return rects;
}

TEST(X11WindowShapeIntegrationTest, SeesACompositingManagerByItsSelectionAndSetsTheShape) {
  std::string why;
  auto server = test::XvfbServer::start(&why);
  if (!server) GTEST_SKIP() << why;
  auto opened = xcb::connect(server->display());
  ASSERT_TRUE(opened);
  xcb_connection_t* c = opened->connection.get();
  xcb_screen_t* screen = xcb::screenOf(c, opened->screenNumber);
  ASSERT_NE(screen, nullptr);
  const xcb_window_t window = shapeTestWindow(c, screen, 40);
  X11WindowShape shape(c);

  EXPECT_FALSE(shape.compositing(window));
  // A manager announces itself by owning the selection of its screen.
  const xcb_window_t manager = shapeTestWindow(c, screen, 1);
  const std::string name = "_NET_WM_CM_S" + std::to_string(opened->screenNumber);
  xcb::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  ASSERT_TRUE(atom);
  xcb_set_selection_owner(c, manager, atom->atom, XCB_CURRENT_TIME);
  EXPECT_TRUE(shape.compositing(window));
  xcb_destroy_window(c, manager);
  EXPECT_FALSE(shape.compositing(window));
  // A window that is gone has no screen to ask about.
  EXPECT_FALSE(shape.compositing(0x1FFFFFFF));

  const std::vector<ShapeRect> disc = {{10, 0, 20, 10}, {0, 10, 40, 20}, {10, 30, 20, 10}};
  ASSERT_TRUE(shape.setShape(window, disc));
  const auto kept = boundingShape(c, window);
  ASSERT_EQ(kept.size(), disc.size());
  for (std::size_t i = 0; i < disc.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i].x, disc[i].x);
    EXPECT_EQ(kept[i].y, disc[i].y);
    EXPECT_EQ(kept[i].width, disc[i].width);
    EXPECT_EQ(kept[i].height, disc[i].height);
  }
  EXPECT_FALSE(shape.setShape(0x1FFFFFFF, disc)) << "a window that is gone";
}

}  // namespace
}  // namespace qv::platform::x11
