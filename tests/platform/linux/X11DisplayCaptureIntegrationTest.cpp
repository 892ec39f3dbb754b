#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/dpms.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/X11DisplayCapture.h"
#include "support/SharedMemorySegments.h"
#include "support/XcbPainter.h"
#include "support/Xvfb.h"

namespace qv::platform::x11 {
namespace {

// A private server of 1600 x 600 with our own client holding it open.
struct XWorld {
  std::unique_ptr<test::XvfbServer> server;
  std::unique_ptr<test::XcbPainter> painter;
  std::string why;

  explicit XWorld(std::vector<std::string> extraArgs = {}, int depth = 24) {
    server = test::XvfbServer::start({1600, 600, std::move(extraArgs), depth}, &why);
    if (server) painter = test::XcbPainter::connect(server->display());
    if (server && !painter) why = "cannot connect to Xvfb";
  }
  bool xrandr(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xrandr"};
    argv.insert(argv.end(), args.begin(), args.end());
    return server->run(argv) == 0;
  }
};

// The BGRX pixel of a frame at (x, y) as 0xRRGGBB.
std::uint32_t rgbAt(const DisplayFrame& f, int x, int y) {
  const std::uint8_t* p =
      f.pixels.data + static_cast<std::size_t>(y) * f.pixels.stride + static_cast<std::size_t>(x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

TEST(X11DisplayCaptureIntegrationTest, MonitorsComePrimaryFirstThenByPositionClippedToTheScreen) {
  if (test::findProgram("xrandr").empty()) GTEST_SKIP() << "xrandr not installed";
  struct Monitor {
    std::string name;
    int width, height;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> xrandr;
    std::vector<Monitor> expected;
  };
  const std::vector<Case> cases = {
      {"side by side, listed by position whatever the server's order",
       {{"--setmonitor", "right", "700/200x600/150+900+0", "none"},
        {"--setmonitor", "left", "900/200x600/150+0+0", "screen"}},
       {{"left", 900, 600}, {"right", 700, 600}}},
      {"the primary first",
       {{"--setmonitor", "left", "900/200x600/150+0+0", "none"},
        {"--setmonitor", "*right", "700/200x600/150+900+0", "screen"}},
       {{"right", 700, 600}, {"left", 900, 600}}},
      {"above before below at the same left edge",
       {{"--setmonitor", "lower", "1600/400x300/75+0+300", "none"},
        {"--setmonitor", "upper", "1600/400x300/75+0+0", "screen"}},
       {{"upper", 1600, 300}, {"lower", 1600, 300}}},
      {"a monitor reaching past the screen is cut to it",
       {{"--setmonitor", "edge", "800/200x600/150+1200+0", "none"},
        {"--setmonitor", "main", "1200/300x600/150+0+0", "screen"}},
       {{"main", 1200, 600}, {"edge", 400, 600}}},
      {"without monitors set: the one of the screen's output", {}, {{"screen", 1600, 600}}},
      // Monitors any client may set never take part of the screen out of the pictures.
      {"a 1x1 monitor over the output: the whole screen",
       {{"--setmonitor", "hide", "1/1x1/1+0+0", "screen"}},
       {{"screen", 1600, 600}}},
      {"monitors leaving a strip uncovered: the whole screen",
       {{"--setmonitor", "right", "700/200x500/150+900+0", "none"},
        {"--setmonitor", "left", "900/200x600/150+0+0", "screen"}},
       {{"screen", 1600, 600}}},
      {"overlapping monitors: the whole screen",
       {{"--setmonitor", "wide", "1600/400x600/150+0+0", "none"},
        {"--setmonitor", "again", "900/200x600/150+0+0", "screen"}},
       {{"screen", 1600, 600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XWorld x;
    if (!x.server) GTEST_SKIP() << x.why;
    ASSERT_TRUE(x.painter) << x.why;
    for (const auto& args : c.xrandr) ASSERT_TRUE(x.xrandr(args));

    X11DisplayCapture capture({x.server->display(), true});
    std::vector<DisplayID> expectedIDs;
    for (const auto& m : c.expected) expectedIDs.push_back(x.painter->atom(m.name));
    EXPECT_EQ(capture.displayIDs(), expectedIDs);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const auto frame = capture.capture(expectedIDs[i]);
      ASSERT_TRUE(frame.has_value()) << c.expected[i].name;
      EXPECT_EQ(frame->pixels.width, c.expected[i].width) << c.expected[i].name;
      EXPECT_EQ(frame->pixels.height, c.expected[i].height) << c.expected[i].name;
      EXPECT_EQ(frame->pixels.layout, PixelLayout::BGRX);
    }
    EXPECT_FALSE(capture.capture(x.painter->atom("no such monitor")).has_value());
  }
}

TEST(X11DisplayCaptureIntegrationTest, PicturesShowTheScreenThroughSharedMemoryOrWithout) {
  if (test::findProgram("xrandr").empty()) GTEST_SKIP() << "xrandr not installed";
  XWorld x;
  if (!x.server) GTEST_SKIP() << x.why;
  ASSERT_TRUE(x.painter) << x.why;
  ASSERT_TRUE(x.xrandr({"--setmonitor", "right", "700/200x600/150+900+0", "none"}));
  ASSERT_TRUE(x.xrandr({"--setmonitor", "left", "900/200x600/150+0+0", "screen"}));
  // A green window on the right monitor, 50 pixels in from its left edge.
  const xcb_window_t window = x.painter->showWindow(950, 100, 120, 80, 0x20C040);

  X11DisplayCapture shm({x.server->display(), true});
  X11DisplayCapture plain({x.server->display(), false});
  const DisplayID right = x.painter->atom("right");
  ASSERT_EQ(shm.displayIDs().size(), 2u);
  ASSERT_EQ(plain.displayIDs().size(), 2u);

  auto viaShm = shm.capture(right);
  ASSERT_TRUE(viaShm.has_value());
  EXPECT_TRUE(shm.lastCaptureUsedSharedMemory());
  EXPECT_EQ(rgbAt(*viaShm, 50, 100), 0x20C040u);
  EXPECT_EQ(rgbAt(*viaShm, 169, 179), 0x20C040u);
  EXPECT_NE(rgbAt(*viaShm, 170, 180), 0x20C040u);

  const auto viaGetImage = plain.capture(right);
  ASSERT_TRUE(viaGetImage.has_value());
  EXPECT_FALSE(plain.lastCaptureUsedSharedMemory());
  ASSERT_EQ(viaGetImage->pixels.width, viaShm->pixels.width);
  ASSERT_EQ(viaGetImage->pixels.height, viaShm->pixels.height);
  for (int y = 0; y < viaShm->pixels.height; ++y) {
    // The fourth byte of a pixel is unused and may differ.
    for (int px = 0; px < viaShm->pixels.width; ++px) {
      ASSERT_EQ(rgbAt(*viaShm, px, y), rgbAt(*viaGetImage, px, y)) << px << "," << y;
    }
  }

  // A frame still held keeps its picture while the next capture shows the change.
  x.painter->fill(window, 0xFF0000);
  auto after = shm.capture(right);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(rgbAt(*after, 50, 100), 0xFF0000u);
  EXPECT_EQ(rgbAt(*viaShm, 50, 100), 0x20C040u);
  EXPECT_NE(after->pixels.data, viaShm->pixels.data);

  // Each held frame holds its own segment; once no frame holds them they are given back to the system,
  // by this process and by the server, and nothing is kept for the next picture.
  EXPECT_EQ(test::sharedMemorySegmentsOf(::getpid()), 2);
  viaShm.reset();
  after.reset();
  ASSERT_EQ(shm.displayIDs().size(), 2u);  // a round trip: the server has detached them by its answer
  EXPECT_EQ(test::sharedMemorySegmentsOf(::getpid()), 0);
  auto next = shm.capture(right);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(shm.lastCaptureUsedSharedMemory());
  EXPECT_EQ(rgbAt(*next, 50, 100), 0xFF0000u);
  next.reset();
  ASSERT_EQ(shm.displayIDs().size(), 2u);
  EXPECT_EQ(test::sharedMemorySegmentsOf(::getpid()), 0);
}

TEST(X11DisplayCaptureIntegrationTest, DpmsPowerLevelOtherThanOnIsAsleep) {
  XWorld x({"+extension", "DPMS"});
  if (!x.server) GTEST_SKIP() << x.why;
  ASSERT_TRUE(x.painter) << x.why;
  X11DisplayCapture capture({x.server->display(), true});
  const auto ids = capture.displayIDs();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_FALSE(capture.isAsleep(ids[0]));
  if (!x.painter->forceDpms(XCB_DPMS_DPMS_MODE_OFF))
    GTEST_SKIP() << "this X server has no DPMS to force (Xvfb has none)";
  EXPECT_TRUE(capture.isAsleep(ids[0]));
  ASSERT_TRUE(x.painter->forceDpms(XCB_DPMS_DPMS_MODE_STANDBY));
  EXPECT_TRUE(capture.isAsleep(ids[0]));
  ASSERT_TRUE(x.painter->forceDpms(XCB_DPMS_DPMS_MODE_ON));
  EXPECT_FALSE(capture.isAsleep(ids[0]));
}

TEST(X11DisplayCaptureIntegrationTest, SixteenAndThirtyBitScreensAreCapturedAsBgrx) {
  struct Case {
    int depth;
    std::uint32_t red, green, white;  // the pixel values of the screen's own layout
  };
  for (const Case& c : {Case{16, 0xF800, 0x07E0, 0xFFFF}, Case{30, 0x3FF00000, 0x000FFC00, 0x3FFFFFFF}}) {
    SCOPED_TRACE(c.depth);
    XWorld x({}, c.depth);
    if (!x.server) GTEST_SKIP() << x.why;
    ASSERT_TRUE(x.painter) << x.why;
    x.painter->showWindow(100, 100, 50, 40, c.red);
    x.painter->showWindow(200, 100, 50, 40, c.green);
    x.painter->showWindow(300, 100, 50, 40, c.white);
    for (const bool shm : {true, false}) {
      X11DisplayCapture capture({x.server->display(), shm});
      const auto ids = capture.displayIDs();
      ASSERT_EQ(ids.size(), 1u);
      const auto frame = capture.capture(ids[0]);
      ASSERT_TRUE(frame.has_value()) << (shm ? "shared memory" : "GetImage");
      // A converted picture is a copy: its segment is given back at once.
      ASSERT_EQ(capture.displayIDs().size(), 1u);
      EXPECT_EQ(test::sharedMemorySegmentsOf(::getpid()), 0);
      EXPECT_EQ(frame->pixels.layout, PixelLayout::BGRX);
      EXPECT_EQ(frame->pixels.width, 1600);
      EXPECT_EQ(rgbAt(*frame, 120, 120), 0xFF0000u);
      EXPECT_EQ(rgbAt(*frame, 220, 120), 0x00FF00u);
      EXPECT_EQ(rgbAt(*frame, 320, 120), 0xFFFFFFu);
    }
  }
}

TEST(X11DisplayCaptureIntegrationTest, WithoutRandrTheWholeScreenIsOneDisplay) {
  XWorld x({"-extension", "RANDR"});
  if (!x.server) GTEST_SKIP() << x.why;
  ASSERT_TRUE(x.painter) << x.why;
  X11DisplayCapture capture({x.server->display(), true});
  EXPECT_EQ(capture.displayIDs(), std::vector<DisplayID>{0});
  const auto frame = capture.capture(0);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->pixels.width, 1600);
  EXPECT_EQ(frame->pixels.height, 600);
}

TEST(X11DisplayCaptureIntegrationTest, AGoneServerGivesNoDisplaysAndNoPictures) {
  X11DisplayCapture nowhere({":98765", true});
  EXPECT_TRUE(nowhere.displayIDs().empty());
  EXPECT_FALSE(nowhere.capture(1).has_value());
  EXPECT_FALSE(nowhere.isAsleep(1));

  XWorld x;
  if (!x.server) GTEST_SKIP() << x.why;
  X11DisplayCapture capture({x.server->display(), true});
  const auto ids = capture.displayIDs();
  ASSERT_EQ(ids.size(), 1u);
  auto held = capture.capture(ids[0]);
  ASSERT_TRUE(held.has_value());
  x.painter.reset();
  x.server.reset();
  EXPECT_TRUE(capture.displayIDs().empty());
  EXPECT_FALSE(capture.capture(ids[0]).has_value());
  // The frame taken before still reads, and lets go of its segment without the server.
  EXPECT_EQ(held->pixels.width, 1600);
  held.reset();
  EXPECT_EQ(test::sharedMemorySegmentsOf(::getpid()), 0);
}

}  // namespace
}  // namespace qv::platform::x11
