// The AT-SPI2 reader against a browser's accessible tree served on a private dbus-daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/AtSpiBrowserAddressReader.h"
#include "platform/linux/SdBusHandles.h"
#include "runtime/Clock.h"
#include "support/PrivateBus.h"

namespace qv::platform {
// Readable failures: what was read, or why not.
inline void PrintTo(const BrowserAddress& address, std::ostream* out) {
  *out << static_cast<int>(address.kind) << " \"" << address.text << "\" (" << address.why << ")";
}
namespace atspi {
namespace {

constexpr std::uint32_t kRoleFrame = 23;
constexpr std::uint32_t kRoleEntry = 79;
constexpr std::uint32_t kRoleDocument = 82;
constexpr std::uint32_t kRoleToolBar = 63;

// One connection on the bus that answers the accessibility calls for every object path from a table,
// on a thread of its own. `silent` connections never answer anything.
class Served {
 public:
  struct Object {
    std::uint32_t role = 0;
    std::vector<std::pair<std::string, std::string>> children;  // (bus name, path); empty name: this one
    std::optional<std::string> text;
    std::string name;
    bool active = false;
    std::optional<std::string> embeds;                     // path of the embedded document, on this bus
    std::vector<std::pair<std::string, std::string>> doc;  // the document's attributes
    std::optional<WindowFrame> extents;                    // on the screen

    static Object of(std::uint32_t role, std::vector<std::pair<std::string, std::string>> children = {}) {
      Object object;
      object.role = role;
      object.children = std::move(children);
      return object;
    }
  };

  static std::unique_ptr<Served> start(const std::string& address, std::map<std::string, Object> objects,
                                       const char* wellKnownName = nullptr, bool silent = false) {
    std::unique_ptr<Served> served(new Served());
    served->bus_ = sdbus::openBus(address, false);
    if (!served->bus_) return nullptr;
    served->objects_ = std::move(objects);
    if (wellKnownName && sd_bus_request_name(served->bus_.get(), wellKnownName, 0) < 0) return nullptr;
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(served->bus_.get(), &unique) < 0) return nullptr;
    served->name_ = unique;
    if (silent) return served;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_fallback(served->bus_.get(), &slot, "/", onCall, served.get()) < 0) return nullptr;
    served->slot_.reset(slot);
    served->thread_ = std::thread([s = served.get()] { s->run(); });
    return served;
  }

  ~Served() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  const std::string& name() const { return name_; }
  int calls() const { return calls_; }

 private:
  Served() = default;

  void run() {
    while (!stopping_) {
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      sd_bus_wait(bus_.get(), 50'000);
    }
  }

  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Served*>(userdata);
    ++self->calls_;
    const auto it = self->objects_.find(sd_bus_message_get_path(m));
    if (it == self->objects_.end()) return 0;
    const Object& object = it->second;
    if (sd_bus_message_is_method_call(m, "org.a11y.atspi.Accessible", "GetRole")) {
      return sd_bus_reply_method_return(m, "u", object.role);
    }
    if (sd_bus_message_is_method_call(m, "org.a11y.atspi.Accessible", "GetChildren")) {
      sd_bus_message* raw = nullptr;
      if (sd_bus_message_new_method_return(m, &raw) < 0) return -ENOMEM;
      sdbus::Message reply(raw);
      sd_bus_message_open_container(raw, 'a', "(so)");
      for (const auto& [bus, path] : object.children) {
        sd_bus_message_append(raw, "(so)", bus.empty() ? self->name_.c_str() : bus.c_str(), path.c_str());
      }
      sd_bus_message_close_container(raw);
      return sd_bus_send(nullptr, raw, nullptr);
    }
    if (sd_bus_message_is_method_call(m, "org.a11y.atspi.Text", "GetText") && object.text) {
      return sd_bus_reply_method_return(m, "s", object.text->c_str());
    }
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
      return sd_bus_reply_method_return(m, "v", "s", object.name.c_str());
    }
    if (sd_bus_message_is_method_call(m, "org.a11y.atspi.Component", "GetExtents") && object.extents) {
      const WindowFrame& e = *object.extents;
      return sd_bus_reply_method_return(m, "(iiii)", e.x, e.y, static_cast<std::int32_t>(e.width),
                                        static_cast<std::int32_t>(e.height));
    }
    if (sd_bus_message_is_method_call(m, "org.a11y.atspi.Accessible", "GetState")) {
      return sd_bus_reply_method_return(m, "au", 2, object.active ? 2u : 0u, 0u);
    }
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_is_method_call(m, "org.a11y.atspi.Accessible", "GetRelationSet")) {
      if (sd_bus_message_new_method_return(m, &raw) < 0) return -ENOMEM;
      sdbus::Message reply(raw);
      sd_bus_message_open_container(raw, 'a', "(ua(so))");
      // A relation before the one the reader wants, as browsers send it.
      sd_bus_message_append(raw, "(ua(so))", 7u, 1, self->name_.c_str(), "/org/a11y/atspi/accessible/root");
      if (object.embeds)
        sd_bus_message_append(raw, "(ua(so))", 13u, 1, self->name_.c_str(), object.embeds->c_str());
      sd_bus_message_close_container(raw);
      return sd_bus_send(nullptr, raw, nullptr);
    }
    if (sd_bus_message_is_method_call(m, "org.a11y.atspi.Document", "GetAttributes")) {
      if (sd_bus_message_new_method_return(m, &raw) < 0) return -ENOMEM;
      sdbus::Message reply(raw);
      sd_bus_message_open_container(raw, 'a', "{ss}");
      for (const auto& [key, value] : object.doc)
        sd_bus_message_append(raw, "{ss}", key.c_str(), value.c_str());
      sd_bus_message_close_container(raw);
      return sd_bus_send(nullptr, raw, nullptr);
    }
    return 0;
  }

  sdbus::Bus bus_;
  sdbus::Slot slot_;
  std::string name_;
  std::map<std::string, Served::Object> objects_;  // read-only once serving
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> calls_{0};
};

class AtSpiBrowserAddressReaderIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = test::PrivateBus::start(&why);
    if (!bus_) GTEST_SKIP() << why;
  }

  using Tree = std::map<std::string, Served::Object>;

  // One browser window at `path`: a tool bar with the address bar showing `shown`, then the page with
  // a field of its own, embedded as the window's document and giving `url` (none: no URL attribute).
  static void addWindow(Tree& tree, const std::string& path, const std::string& title, bool active,
                        const std::string& shown, const std::optional<std::string>& url) {
    auto& root = tree["/org/a11y/atspi/accessible/root"];
    root.role = 75;
    root.children.emplace_back("", path);
    auto& window = tree[path] =
        Served::Object::of(kRoleFrame, {{"", path + "/page"}, {"", path + "/toolbar"}});
    window.name = title;
    window.active = active;
    window.embeds = path + "/page";
    tree[path + "/page"] = Served::Object::of(kRoleDocument, {{"", path + "/field"}});
    if (url) tree[path + "/page"].doc = {{"MimeType", "text/html"}, {"DocURL", *url}};
    tree[path + "/field"] = Served::Object::of(kRoleEntry);
    tree[path + "/field"].text = "typed into the page";
    tree[path + "/toolbar"] = Served::Object::of(kRoleToolBar, {{"", path + "/omnibox"}});
    tree[path + "/omnibox"] = Served::Object::of(kRoleEntry);
    tree[path + "/omnibox"].text = shown;
  }

  std::unique_ptr<Served> registry(const std::vector<std::string>& applications) {
    auto root = Served::Object::of(75);
    for (const auto& name : applications) root.children.emplace_back(name, "/org/a11y/atspi/accessible/root");
    return Served::start(bus_->address(), {{"/org/a11y/atspi/accessible/root", root}},
                         "org.a11y.atspi.Registry");
  }

  AtSpiBrowserAddressReader reader(double budget = 3.0) {
    return AtSpiBrowserAddressReader({bus_->address(), "", budget});
  }

  static RunningApplication browser(std::int64_t pid, std::optional<std::string> title = std::nullopt,
                                    std::optional<WindowFrame> frame = std::nullopt) {
    RunningApplication app;
    app.pid = pid;
    app.bundleID = "google-chrome";
    app.windowTitle = std::move(title);
    app.windowFrame = frame;
    return app;
  }

  std::unique_ptr<test::PrivateBus> bus_;
};

TEST_F(AtSpiBrowserAddressReaderIntegrationTest, ReadsThePageOfTheFrontWindowNotOfTheFirst) {
  const std::string one = "https://one.example/opgave?x=1";
  const std::string two = "https://two.example/noter";
  struct Case {
    const char* name;
    std::optional<std::string> title;  // of the X server's front window
    bool oneActive, twoActive;
    bool twoHasURL;
    BrowserAddress expected;
  };
  const std::vector<Case> cases = {
      {"the front window's title names it", "Two - Browser", false, false, true, BrowserAddress::of(two)},
      {"the title wins over a stale active state", "Two - Browser", true, false, true,
       BrowserAddress::of(two)},
      {"no title: the window the browser calls active", std::nullopt, false, true, true,
       BrowserAddress::of(two)},
      {"a title no window has: the active one", "Loading…", true, false, true, BrowserAddress::of(one)},
      {"two pages, no title, none active: cannot tell", std::nullopt, false, false, true,
       BrowserAddress::failure("which of the browser's windows is in front cannot be told")},
      {"a page without URL: the address bar, scheme restored", "Two - Browser", false, false, false,
       BrowserAddress::of("http://two.example/noter")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    addWindow(tree, "/w1", "One - Browser", c.oneActive, "one.example/opgave?x=1", one);
    addWindow(tree, "/w2", "Two - Browser", c.twoActive, "two.example/noter",
              c.twoHasURL ? std::optional(two) : std::nullopt);
    auto served = Served::start(bus_->address(), tree);
    ASSERT_TRUE(served);
    auto reg = registry({served->name()});
    ASSERT_TRUE(reg);
    EXPECT_EQ(reader().read(browser(getpid(), c.title), BrowserPage::activeTab), c.expected);
  }
}

// Two windows of one title, as two tabs of one site give: where the X server's front window lies tells
// them apart, whatever the browser says is active.
TEST_F(AtSpiBrowserAddressReaderIntegrationTest, WindowsOfOneTitleAreToldApartByWhereTheyLie) {
  const std::string one = "https://exam.example/opgave/1";
  const std::string two = "https://exam.example/opgave/2";
  const WindowFrame left{0, 20, 800, 600};
  const WindowFrame right{820, 20, 800, 600};
  struct Case {
    const char* name;
    std::optional<WindowFrame> oneAt, twoAt;  // as the browser tells it; none: it does not say
    std::optional<WindowFrame> front;         // the X server's front window
    bool oneActive;
    BrowserAddress expected;
  };
  const BrowserAddress cannotTell =
      BrowserAddress::failure("which of the browser's windows is in front cannot be told");
  const std::vector<Case> cases = {
      {"the second lies where the front window lies", left, right, right, false, BrowserAddress::of(two)},
      {"the place wins over a stale active state", left, right, right, true, BrowserAddress::of(two)},
      {"the first lies there", left, right, left, false, BrowserAddress::of(one)},
      {"both lie there: cannot tell", left, left, left, false, cannotTell},
      {"both lie there, one active: that one", left, left, left, true, BrowserAddress::of(one)},
      {"neither lies there and none active: cannot tell", left, right, WindowFrame{5, 5, 10, 10}, false,
       cannotTell},
      {"the browser tells no place: cannot tell", std::nullopt, std::nullopt, right, false, cannotTell},
      {"the X server tells no place: cannot tell", left, right, std::nullopt, false, cannotTell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    addWindow(tree, "/w1", "Opgave - Browser", c.oneActive, "exam.example/opgave/1", one);
    addWindow(tree, "/w2", "Opgave - Browser", false, "exam.example/opgave/2", two);
    tree["/w1"].extents = c.oneAt;
    tree["/w2"].extents = c.twoAt;
    auto served = Served::start(bus_->address(), tree);
    ASSERT_TRUE(served);
    auto reg = registry({served->name()});
    ASSERT_TRUE(reg);
    EXPECT_EQ(reader().read(browser(getpid(), "Opgave - Browser", c.front), BrowserPage::activeTab),
              c.expected);
  }
}

TEST_F(AtSpiBrowserAddressReaderIntegrationTest, ASingleWindowOrNoneAndAnotherProcess) {
  Tree single;
  addWindow(single, "/w", "Only - Browser", false, "only.example", "https://only.example/");
  auto served = Served::start(bus_->address(), single);
  ASSERT_TRUE(served);
  auto empty = Served::start(bus_->address(), {{"/org/a11y/atspi/accessible/root", Served::Object::of(75)}});
  ASSERT_TRUE(empty);
  auto reg = registry({served->name()});
  ASSERT_TRUE(reg);

  // One window needs no active state to be the front one.
  EXPECT_EQ(reader().read(browser(getpid()), BrowserPage::activeTab),
            BrowserAddress::of("https://only.example/"));
  // Another process's browser is not this one.
  const double before = uptimeNow();
  EXPECT_EQ(reader().read(browser(getpid() + 100000), BrowserPage::activeTab).kind,
            BrowserAddress::Kind::failed);
  EXPECT_LT(uptimeNow() - before, 2.0);

  reg.reset();
  auto withoutWindows = registry({empty->name()});
  ASSERT_TRUE(withoutWindows);
  EXPECT_EQ(reader().read(browser(getpid()), BrowserPage::activeTab), BrowserAddress::of(""));
}

TEST_F(AtSpiBrowserAddressReaderIntegrationTest, ABrowserThatNeverAnswersCostsNoMoreThanTheBudget) {
  auto silent = Served::start(bus_->address(), {}, nullptr, true);
  ASSERT_TRUE(silent);
  auto reg = registry({silent->name()});
  ASSERT_TRUE(reg);
  const double before = uptimeNow();
  EXPECT_EQ(reader(1.0).read(browser(getpid()), BrowserPage::activeTab).kind, BrowserAddress::Kind::failed);
  const double took = uptimeNow() - before;
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);  // wide: the machine may be loaded
}

TEST_F(AtSpiBrowserAddressReaderIntegrationTest, AWindowWithoutPageOrAddressBarOrThatLoopsFailsWithinBounds) {
  Tree tree = {{"/org/a11y/atspi/accessible/root", Served::Object::of(75, {{"", "/a"}})},
               {"/a", Served::Object::of(kRoleFrame, {{"", "/b"}, {"", "/a"}})},
               {"/b", Served::Object::of(kRoleToolBar, {{"", "/a"}, {":1.999", "/elsewhere"}})}};
  tree["/a"].active = true;
  auto served = Served::start(bus_->address(), tree);
  ASSERT_TRUE(served);
  auto reg = registry({served->name()});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reader().read(browser(getpid()), BrowserPage::activeTab),
            BrowserAddress::failure("the front window shows neither its page's address nor an address bar"));
  // Each object is asked a bounded number of times: the walk does not go round.
  EXPECT_LE(served->calls(), 12);
}

}  // namespace
}  // namespace atspi
}  // namespace qv::platform
