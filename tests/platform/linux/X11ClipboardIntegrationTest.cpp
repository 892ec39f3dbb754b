#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/X11Clipboard.h"
#include "runtime/Clock.h"
#include "runtime/SerialQueue.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/Xvfb.h"

namespace qv::platform::x11 {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTextLimit = 7'000'000;

// A private X server, a clipboard on it, and xclip owners fed from files.
class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = test::XvfbServer::start(&why);
    if (!server_) GTEST_SKIP() << why;
    if (test::findProgram("xclip").empty()) GTEST_SKIP() << "xclip not found (install the xclip package)";
    clipboard_ = X11Clipboard::make(server_->display());
    ASSERT_TRUE(clipboard_);
  }

  // Puts `bytes` on the clipboard as `target` through xclip (in the foreground, serving until it is
  // replaced or stopped) and waits until the clipboard has seen the new owner.
  void copy(const std::string& bytes, const std::string& target = {}) {
    const auto before = clipboard_->changeCount();
    auto owner =
        server_->ownClipboard(home_.root() / ("clip-" + std::to_string(owners_.size())), bytes, target);
    ASSERT_TRUE(owner);
    owners_.push_back(std::move(*owner));
    ASSERT_TRUE(test::eventually([&] { return clipboard_->changeCount() != before; }, 30));
  }

  const std::string& display() const { return server_->display(); }

  test::TempHome home_;
  std::unique_ptr<test::XvfbServer> server_;
  std::shared_ptr<X11Clipboard> clipboard_;
  std::vector<test::ChildProcess> owners_;
};

TEST_F(X11ClipboardTest, ACopiedTextArrivesAsPlainTextAndMovesTheCountOnce) {
  const auto start = clipboard_->changeCount();
  copy("Hej fra xclip \u00E6\u00F8\u00E5");
  EXPECT_EQ(clipboard_->changeCount(), start + 1);
  const ClipboardData text = clipboard_->read(ClipboardType::plainText, kTextLimit);
  ASSERT_EQ(text.status, ClipboardData::Status::data);
  EXPECT_EQ(text.bytes, "Hej fra xclip \u00E6\u00F8\u00E5");
  for (const auto type : {ClipboardType::png, ClipboardType::tiff, ClipboardType::rtf, ClipboardType::html,
                          ClipboardType::fileURL, ClipboardType::tabularText}) {
    EXPECT_EQ(clipboard_->read(type, kTextLimit).status, ClipboardData::Status::absent);
  }
  // Reading moves nothing; a second copy does.
  EXPECT_EQ(clipboard_->changeCount(), start + 1);
  copy("igen");
  EXPECT_EQ(clipboard_->changeCount(), start + 2);
  EXPECT_EQ(clipboard_->read(ClipboardType::plainText, kTextLimit).bytes, "igen");
}

TEST_F(X11ClipboardTest, APngArrivesAsItsBytes) {
  // Not decoded here: the bytes only have to come through whole, binary zeros included.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 300'000; ++i) png += static_cast<char>(i * 7);
  copy(png, "image/png");
  const ClipboardData read = clipboard_->read(ClipboardType::png, 64u << 20);
  ASSERT_EQ(read.status, ClipboardData::Status::data);
  EXPECT_TRUE(read.bytes == png) << read.bytes.size() << " bytes";
  EXPECT_EQ(clipboard_->read(ClipboardType::plainText, kTextLimit).status, ClipboardData::Status::absent);
}

TEST_F(X11ClipboardTest, TheFirstAddressOfAUriListIsTheFile) {
  copy("# copied by a file manager\r\nfile:///home/ada/opgave%201.pdf\r\nfile:///home/ada/b.txt\r\n",
       "text/uri-list");
  const ClipboardData file = clipboard_->read(ClipboardType::fileURL, kTextLimit);
  ASSERT_EQ(file.status, ClipboardData::Status::data);
  EXPECT_EQ(file.bytes, "file:///home/ada/opgave%201.pdf");
}

TEST_F(X11ClipboardTest, ATwentyMegabyteTextIsCutOffAtTheLimitWithoutReadingItAll) {
  const std::string big(20'000'000, 'x');
  copy(big);
  const double began = uptimeNow();
  const ClipboardData read = clipboard_->read(ClipboardType::plainText, kTextLimit);
  const double took = uptimeNow() - began;
  ASSERT_EQ(read.status, ClipboardData::Status::tooLarge);
  // xclip announces no size with INCR: what is known is what came and the piece that would pass the limit.
  EXPECT_GT(read.size, kTextLimit);
  EXPECT_LE(read.size, big.size());
  // At most the limit was fetched, and far from the whole text.
  EXPECT_LE(read.received, kTextLimit);
  EXPECT_LT(read.received, big.size() / 2);
  EXPECT_LT(took, X11Clipboard::kReadSeconds + 3);
  // The abandoned owner does not disturb the next copy.
  copy("lille");
  const ClipboardData small = clipboard_->read(ClipboardType::plainText, kTextLimit);
  ASSERT_EQ(small.status, ClipboardData::Status::data);
  EXPECT_EQ(small.bytes, "lille");
}

TEST_F(X11ClipboardTest, EachLimitHoldsAtItsBoundaryWhileReading) {
  const std::string text(100'000, 'y');
  copy(text);
  EXPECT_EQ(clipboard_->read(ClipboardType::plainText, text.size()).status, ClipboardData::Status::data);
  const ClipboardData over = clipboard_->read(ClipboardType::plainText, text.size() - 1);
  EXPECT_EQ(over.status, ClipboardData::Status::tooLarge);
  EXPECT_EQ(over.size, text.size());
}

TEST_F(X11ClipboardTest, ContentFromBeforeTheClipboardWasMadeIsReadableButCountsNoChange) {
  copy("fra før");
  auto later = X11Clipboard::make(display());
  ASSERT_TRUE(later);
  const auto count = later->changeCount();
  EXPECT_EQ(later->read(ClipboardType::plainText, kTextLimit).bytes, "fra før");
  EXPECT_EQ(later->changeCount(), count);
}

// The top-level windows of the server, in stacking order.
std::vector<xcb_window_t> topLevels(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
  const xcb::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return {};
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  return {kids, kids + xcb_query_tree_children_length(tree.get())};
}

TEST_F(X11ClipboardTest, AWatchIsToldOfEveryNewOwnerAndOnceMoreAfterItsConnectionWasLost) {
  auto peer = xcb::connect(display());
  ASSERT_TRUE(peer);
  xcb_connection_t* c = peer->connection.get();
  const auto before = topLevels(c);
  auto watched = X11Clipboard::make(display());
  ASSERT_TRUE(watched);
  // The watched clipboard's own window names its connection to the server.
  std::vector<xcb_window_t> made;
  for (const xcb_window_t window : topLevels(c)) {
    if (std::find(before.begin(), before.end(), window) == before.end()) made.push_back(window);
  }
  ASSERT_EQ(made.size(), 1u);

  // Told on the queue; nobody else asks the watched clipboard anything.
  auto queue = SerialQueue::make("watch");
  std::atomic<int> told{0};
  std::atomic<std::int64_t> seen{0};
  queue->sync([&] {
    seen = watched->changeCount();
    watched->watch(queue, [&] {
      ++told;
      seen = watched->changeCount();
    });
  });
  const std::int64_t start = seen;
  copy("første");
  ASSERT_TRUE(test::eventually([&] { return seen == start + 1; }, 30));
  copy("anden");
  ASSERT_TRUE(test::eventually([&] { return seen == start + 2; }, 30));
  EXPECT_LE(told.load(), 2);

  // The server drops the connection: a new one is made at once, and what may have been copied meanwhile
  // counts as a change.
  const int toldBefore = told;
  xcb_kill_client(c, made[0]);
  xcb_flush(c);
  ASSERT_TRUE(test::eventually([&] { return told > toldBefore && seen > start + 2; }, 30));
  // The new connection watches the clipboard as the old one did.
  const std::int64_t afterLoss = seen;
  copy("tredje");
  ASSERT_TRUE(test::eventually([&] { return seen == afterLoss + 1; }, 30));
  queue->sync([&] { EXPECT_EQ(watched->read(ClipboardType::plainText, kTextLimit).bytes, "tredje"); });
  watched->unwatch();
  const int toldAtEnd = told;
  copy("efter");
  queue->sync([] {});
  EXPECT_EQ(told.load(), toldAtEnd);
}

// An owner of CLIPBOARD written for the test, on a connection and thread of its own, that misbehaves as
// told: it never answers, or it starts an INCR transfer and then stalls, or sends a few bytes now and then
// without ever ending, or refuses to list its targets and then never answers for any type.
class HostileOwner {
 public:
  enum class Mode { silent, incrStall, incrDrip, refusesTargets };

  HostileOwner(const std::string& display, Mode mode) : mode_(mode) {
    auto opened = xcb::connect(display);
    if (!opened) return;
    connection_ = std::move(opened->connection);
    xcb_connection_t* c = connection_.get();
    clipboard_ = intern("CLIPBOARD");
    targets_ = intern("TARGETS");
    utf8_ = intern("UTF8_STRING");
    incr_ = intern("INCR");
    window_ = xcb_generate_id(c);
    xcb_screen_t* screen = xcb::screenOf(c, opened->screenNumber);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, window_, clipboard_, XCB_CURRENT_TIME);
    xcb::Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return connection_ != nullptr; }
  std::size_t sent() const { return sent_; }

 private:
  xcb_atom_t intern(const char* name) {
    xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_.get(),
        xcb_intern_atom(connection_.get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_NONE;
  }

  void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t event{};
    event.response_type = XCB_SELECTION_NOTIFY;
    event.time = request.time;
    event.requestor = request.requestor;
    event.selection = request.selection;
    event.target = request.target;
    event.property = property;
    xcb_send_event(connection_.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
  }

  void answer(const xcb_selection_request_event_t& request) {
    xcb_connection_t* c = connection_.get();
    if (mode_ == Mode::silent) return;
    if (mode_ == Mode::refusesTargets) {
      if (request.target == targets_) notify(request, XCB_NONE);
      return;
    }
    if (request.target == targets_) {
      const xcb_atom_t offered[] = {targets_, utf8_};
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32, 2,
                          offered);
      notify(request, request.property);
      return;
    }
    // The next pieces are asked for by deleting the property, which the owner must watch.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &mask);
    const std::uint32_t announced = 1'000'000;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr_, 32, 1,
                        &announced);
    notify(request, request.property);
    requestor_ = request.requestor;
    property_ = request.property;
  }

  void serve() {
    xcb_connection_t* c = connection_.get();
    bool pieceWanted = false;
    while (!stop_ && !xcb_connection_has_error(c)) {
      xcb_flush(c);
      pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
      // Paced: one small piece per 100 ms at most, so only time ends the transfer.
      const int ready = ::poll(&fd, 1, 100);
      if (ready == 0 && pieceWanted && mode_ == Mode::incrDrip) {
        const std::string piece(100, 'd');
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor_, property_, utf8_, 8,
                            static_cast<std::uint32_t>(piece.size()), piece.data());
        sent_ += piece.size();
        pieceWanted = false;
        continue;
      }
      while (auto event = xcb::Reply<xcb_generic_event_t>(xcb_poll_for_event(c))) {
        const int type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST) {
          answer(reinterpret_cast<const xcb_selection_request_event_t&>(*event));
        } else if (type == XCB_PROPERTY_NOTIFY) {
          const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(*event);
          if (e.window == requestor_ && e.atom == property_ && e.state == XCB_PROPERTY_DELETE)
            pieceWanted = true;
        }
      }
    }
  }

  const Mode mode_;
  xcb::Connection connection_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE, targets_ = XCB_NONE, utf8_ = XCB_NONE, incr_ = XCB_NONE;
  // Touched only on the owner's thread after the constructor.
  xcb_window_t requestor_ = XCB_NONE;
  xcb_atom_t property_ = XCB_NONE;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(X11ClipboardTest, AnOwnerThatNeverFinishesCostsAtMostTheTimeOfOneReadForAllTypes) {
  struct Case {
    const char* name;
    HostileOwner::Mode mode;
  };
  const std::vector<Case> cases = {
      {"never answers", HostileOwner::Mode::silent},
      {"starts INCR and stalls", HostileOwner::Mode::incrStall},
      {"sends a few bytes now and then for ever", HostileOwner::Mode::incrDrip},
      // Without a list every type is asked for in turn, and each would stall on its own.
      {"refuses TARGETS and stalls on every type", HostileOwner::Mode::refusesTargets},
  };
  // Every type, in the order the clipboard sensor asks for them.
  const ClipboardType types[] = {ClipboardType::tiff, ClipboardType::png,  ClipboardType::fileURL,
                                 ClipboardType::rtf,  ClipboardType::html, ClipboardType::plainText};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = clipboard_->changeCount();
    HostileOwner owner(display(), c.mode);
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(test::eventually([&] { return clipboard_->changeCount() != before; }, 30));
    const double began = uptimeNow();
    ClipboardData text;
    for (const ClipboardType type : types) {
      ClipboardData read = clipboard_->read(type, kTextLimit);
      EXPECT_EQ(read.status, ClipboardData::Status::absent);
      if (type == ClipboardType::plainText) text = std::move(read);
    }
    const double took = uptimeNow() - began;
    EXPECT_GE(took, X11Clipboard::kReadSeconds - 0.05);
    // One bound for the whole content (one stall per type would take six times as long); a loaded
    // machine gets a wide margin.
    EXPECT_LT(took, X11Clipboard::kReadSeconds + 3);
    if (c.mode == HostileOwner::Mode::incrDrip) {
      EXPECT_GT(owner.sent(), 0u);
      EXPECT_GT(text.received, 0u);
    }
  }
  // The clipboard still works with a well-behaved owner afterwards.
  copy("bagefter");
  EXPECT_EQ(clipboard_->read(ClipboardType::plainText, kTextLimit).bytes, "bagefter");
}

}  // namespace
}  // namespace qv::platform::x11
