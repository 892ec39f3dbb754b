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

namespace qv::platform::atspi {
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

  // A browser window: a tool bar with the address bar, then the page with a field of its own.
  static std::map<std::string, Served::Object> browserTree(const std::string& address) {
    return {
        {"/org/a11y/atspi/accessible/root", {75, {{"", "/w"}}, std::nullopt}},
        {"/w", {kRoleFrame, {{"", "/page"}, {"", "/toolbar"}}, std::nullopt}},
        {"/page", {kRoleDocument, {{"", "/page/form"}}, std::nullopt}},
        {"/page/form", {50, {{"", "/page/field"}}, std::nullopt}},
        {"/page/field", {kRoleEntry, {}, "typed into the page"}},
        {"/toolbar", {kRoleToolBar, {{"", "/omnibox"}}, std::nullopt}},
        {"/omnibox", {kRoleEntry, {}, address}},
    };
  }

  std::unique_ptr<Served> registry(const std::vector<std::string>& applications) {
    Served::Object root{75, {}, std::nullopt};
    for (const auto& name : applications) root.children.emplace_back(name, "/org/a11y/atspi/accessible/root");
    return Served::start(bus_->address(), {{"/org/a11y/atspi/accessible/root", root}},
                         "org.a11y.atspi.Registry");
  }

  AtSpiBrowserAddressReader reader(double budget = 3.0) {
    return AtSpiBrowserAddressReader({bus_->address(), "", budget});
  }

  std::unique_ptr<test::PrivateBus> bus_;
};

TEST_F(AtSpiBrowserAddressReaderIntegrationTest, ReadsTheAddressBarOfTheBrowsersOwnProcess) {
  auto browser = Served::start(bus_->address(), browserTree("https://exam.example/opgave?x=1"));
  ASSERT_TRUE(browser);
  auto reg = registry({browser->name()});
  ASSERT_TRUE(reg);

  EXPECT_EQ(reader().read(getpid(), "google-chrome", BrowserPage::activeTab),
            BrowserAddress::of("https://exam.example/opgave?x=1"));
  // Another process's browser is not this one.
  const double before = uptimeNow();
  EXPECT_EQ(reader().read(getpid() + 100000, "google-chrome", BrowserPage::activeTab),
            BrowserAddress::failure());
  EXPECT_LT(uptimeNow() - before, 2.0);
}

TEST_F(AtSpiBrowserAddressReaderIntegrationTest, ABrowserThatNeverAnswersCostsNoMoreThanTheBudget) {
  auto silent = Served::start(bus_->address(), {}, nullptr, true);
  ASSERT_TRUE(silent);
  auto reg = registry({silent->name()});
  ASSERT_TRUE(reg);
  const double before = uptimeNow();
  EXPECT_EQ(reader(1.0).read(getpid(), "google-chrome", BrowserPage::activeTab), BrowserAddress::failure());
  const double took = uptimeNow() - before;
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);  // wide: the machine may be loaded
}

TEST_F(AtSpiBrowserAddressReaderIntegrationTest, ATreeWithoutAnEntryOrThatLoopsFailsWithinBounds) {
  auto browser = Served::start(
      bus_->address(), {{"/org/a11y/atspi/accessible/root", {75, {{"", "/a"}}, std::nullopt}},
                        {"/a", {kRoleFrame, {{"", "/b"}, {"", "/a"}}, std::nullopt}},
                        {"/b", {kRoleToolBar, {{"", "/a"}, {":1.999", "/elsewhere"}}, std::nullopt}}});
  ASSERT_TRUE(browser);
  auto reg = registry({browser->name()});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reader().read(getpid(), "google-chrome", BrowserPage::activeTab), BrowserAddress::failure());
  // Each object is asked once: the walk does not go round.
  EXPECT_LE(browser->calls(), 6);
}

}  // namespace
}  // namespace qv::platform::atspi
