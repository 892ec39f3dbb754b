// A whole exam end to end: the real executable under Xvfb, signed in through the web login at the stand-in;
// an exam that starts, is extended while it runs, ends, drains the outbox, signs out and removes the
// test installation. The desktop driver plays the student meanwhile, and each thing it does must reach
// the stand-in as its observation. The stand-in's journal is the oracle.
//
// The program runs in a network namespace of its own when it may (as root): an interface it brings down
// and up then touches nothing of the machine's. Without one, that step is left out.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ClientE2E.h"
#include "core/api/Base64.h"
#include "outbox/InstallationRemoval.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using Clock = test::E2EClock;
namespace fs = std::filesystem;

bool gPrivateNetwork = false;

constexpr int kStartsAfterSeconds = 10;
constexpr int kExamSeconds = 40;
constexpr int kExtensionMinutes = 1;
// Wide: the machine running the tests is shared and may be loaded.
constexpr double kWait = 60;
constexpr const char* kTyped = "abc";
constexpr const char* kCopiedText = "kopieret under prøven";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A monitoring or exam call of the backend, matched in any letter case ("api/addprocess").
bool isCall(const json& entry, const std::string& call) {
  return entry.value("site", "") == "backend" && lower(entry.value("path", "")) == "/mac/" + call;
}

// The request's JSON body; an empty object when it has none.
json bodyOf(const json& entry) {
  json body = json::parse(entry.value("body", ""), nullptr, false);
  return body.is_object() ? body : json::object();
}

// The bodies' `field` of every call to `call` so far, for a failure's message.
std::string fieldsOf(const test::JournalWatch& journal, const std::string& call, const std::string& field) {
  std::string out;
  for (const json& e : test::entriesFor(journal.entries(), test::Call{call}))
    out += "[" + bodyOf(e).value(field, json()).dump() + "] ";
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The lines of `text` that hold `part`, for a failure's message.
std::string linesWith(const std::string& text, const std::string& part) {
  std::string out;
  for (const auto& line : lines(text)) {
    if (line.find(part) != std::string::npos) out += line + "\n";
  }
  return out;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The client configuration of this run: every poll short, the session log included.
json shortConfiguration() {
  return {{"includeLogfile", true},       {"threadsDelayedMin", 0},     {"threadsDelayedMax", 1},
          {"heartbeatPulseMin", 5},       {"heartbeatPulseMax", 5},     {"screenPolltime", 300},
          {"screenChangedPercentMac", 5}, {"screenForceSendTime", 300}, {"adapterPolltime", 500},
          {"clipboardPolltime", 100},     {"frontAppPolltime", 300},    {"processPolltime", 300},
          {"keystrokePolltime", 1}};
}

class WholeExamE2ETest : public test::ClientE2ETest {
 protected:
  void SetUp() override {
    test::ClientE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"xclip", "xlogo", "xcalc", "xsetroot"}) {
      if (test::findProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    // The copy is an installation the client may remove: its marker lists it. The student keeps a note
    // in the same folder.
    std::ofstream(executable().parent_path() / std::string(InstallationRemoval::kMarkerFile))
        << executable().filename().string() << "\n"
        << keystrokeHelper().filename().string() << "\n"
        << loginPagesExecutable().filename().string() << "\n";
    std::ofstream(studentsNote()) << "the student's own notes\n";
  }

  std::filesystem::path studentsNote() const { return executable().parent_path() / "noter.txt"; }

  // Polls the journal until `match` holds for an entry after `afterSeq`; that entry or nullopt.
  std::optional<json> waitForCall(test::JournalWatch& journal, const std::function<bool(const json&)>& match,
                                  std::uint64_t afterSeq = 0, double seconds = kWait) {
    return journal.waitFor(
        [&](const json& e) { return e.value("seq", std::uint64_t{0}) > afterSeq && match(e); }, seconds);
  }

  std::uint64_t lastSeq(test::JournalWatch& journal) {
    journal.poll();
    return journal.entries().empty() ? 0 : journal.entries().back().value("seq", std::uint64_t{0});
  }
};

TEST_F(WholeExamE2ETest, AnExtendedExamReportsWhatTheStudentDoesThenDrainsSignsOutAndRemovesItself) {
  ASSERT_TRUE(backend_->setState({{"clientConfiguration", shortConfiguration()}}));
  ASSERT_TRUE(backend_->setLogin({{"signIn", "accept"},
                                  {"autoSubmitMs", 500},
                                  {"examStartsAfterSeconds", kStartsAfterSeconds},
                                  {"examSeconds", kExamSeconds}}));
  test::JournalWatch journal(*backend_);
  // A window from before the exam, to switch back to.
  ASSERT_TRUE(drive({"open-program", "xcalc"}));

  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(goToLogin());
  const auto signIn = journal.waitFor([](const json& e) { return isCall(e, "api/signin"); }, 90);
  ASSERT_TRUE(signIn) << "no sign-in; the log:\n" << logText() << "\nthe output:\n" << clientOutput();
  const auto signedInAt = journal.seenAt(*signIn);
  const auto originalEnd = signedInAt + std::chrono::seconds(kStartsAfterSeconds + kExamSeconds);
  const auto extendedEnd = originalEnd + std::chrono::minutes(kExtensionMinutes);

  // The exam runs; the keystroke helper counts from now on.
  ASSERT_TRUE(test::eventually(
      [&] { return logText().find("Tastetryk: tælling startet i hjælpeprogram") != std::string::npos; },
      kWait))
      << "the keystroke helper did not start; the log:\n"
      << logText();
  ASSERT_TRUE(backend_->setState({{"exam", {{"timeEndExt", kExtensionMinutes}}}}));
  // A new end resets the keystroke count: the steps begin once the client has taken it.
  const std::string extended = "exam was extended: " + std::to_string(kExtensionMinutes * 60) + ".0 seconds";
  ASSERT_TRUE(test::eventually([&] { return logText().find(extended) != std::string::npos; }, kWait))
      << "the extension was not noticed; the log:\n"
      << logText();

  // Each step waits for its observation, so that a missing one is named.
  ASSERT_TRUE(drive({"type", kTyped}));
  ASSERT_TRUE(drive({"copy-text", kCopiedText}));
  const std::string copied = base64Encode(kCopiedText);
  const auto text = waitForCall(journal, [&](const json& e) {
    return isCall(e, "api/addclipboard") && bodyOf(e).value("Format", 0) == 1 &&
           bodyOf(e).value("Data", "") == copied;
  });
  ASSERT_TRUE(text) << "the copied text did not arrive";
  ASSERT_TRUE(drive({"copy-image"}));
  const auto image = waitForCall(
      journal,
      [](const json& e) {
        return isCall(e, "api/addclipboard") && bodyOf(e).value("Format", 0) == 2 &&
               bodyOf(e).value("Data", "").rfind("/9j/", 0) == 0;  // a JPEG
      },
      text->value("seq", std::uint64_t{0}));
  EXPECT_TRUE(image) << "the copied image did not arrive as a JPEG";

  ASSERT_TRUE(drive({"open-program"}));
  const auto process = waitForCall(journal, [](const json& e) {
    if (!isCall(e, "api/addprocess")) return false;
    const auto names = lines(bodyOf(e).value("Data", ""));
    return std::find(names.begin(), names.end(), "xlogo") != names.end();
  });
  EXPECT_TRUE(process) << "the new program did not arrive: " << fieldsOf(journal, "api/addprocess", "Data");
  const auto logoInFront = waitForCall(journal, [](const json& e) {
    return isCall(e, "api/addfrontapp") && bodyOf(e).value("Name", "") == "xlogo" &&
           bodyOf(e).value("Type", 0) == 1;
  });
  ASSERT_TRUE(logoInFront) << "the new program in front did not arrive; front apps: "
                           << fieldsOf(journal, "api/addfrontapp", "Name");
  ASSERT_TRUE(drive({"switch-to", "xcalc"}));
  EXPECT_TRUE(waitForCall(
      journal,
      [](const json& e) {
        return isCall(e, "api/addfrontapp") && bodyOf(e).value("Name", "") == "xcalc" &&
               bodyOf(e).value("Type", 0) == 1;
      },
      logoInFront->value("seq", std::uint64_t{0})))
      << "the switch of the active window did not arrive; front apps: "
      << fieldsOf(journal, "api/addfrontapp", "Name");

  const auto beforeChange = lastSeq(journal);
  ASSERT_TRUE(drive({"change-screen"}));
  EXPECT_TRUE(waitForCall(
      journal, [](const json& e) { return isCall(e, "api/addscreenshot"); }, beforeChange))
      << "no screenshot after the screen changed";

  if (gPrivateNetwork) {
    // An interface that goes down is not reported, and stays remembered until something else is sent: it
    // is reported again when it comes back after another interface came.
    const auto adapterBlocks = [](const json& e) {
      return isCall(e, "api/addadapter") ? bodyOf(e).value("Data", "") : "";
    };
    const std::string first =
        "qvnet0\n\n   IP Address........: 192.0.2.1\n   Subnet Mask.......: 255.255.255.0\n";
    const std::string second =
        "qvnet2\n\n   IP Address........: 198.51.100.7\n   Subnet Mask.......: 255.255.255.128\n";
    const auto holds = [&](const std::string& block) {
      return [&, block](const json& e) { return adapterBlocks(e).find(block) != std::string::npos; };
    };
    ASSERT_TRUE(drive({"network", "add", "qvnet0", "192.0.2.1/24"}));
    const auto added = waitForCall(journal, holds(first));
    ASSERT_TRUE(added) << "the new interface did not arrive: " << fieldsOf(journal, "api/addadapter", "Data");
    ASSERT_TRUE(drive({"network", "down", "qvnet0"}));
    ASSERT_TRUE(drive({"network", "add", "qvnet2", "198.51.100.7/25"}));
    const auto other = waitForCall(journal, holds(second), added->value("seq", std::uint64_t{0}));
    ASSERT_TRUE(other) << "the second interface did not arrive: "
                       << fieldsOf(journal, "api/addadapter", "Data");
    EXPECT_EQ(adapterBlocks(*other), second) << "only what is new goes";
    ASSERT_TRUE(drive({"network", "up", "qvnet0"}));
    EXPECT_TRUE(waitForCall(journal, holds(first), other->value("seq", std::uint64_t{0})))
        << "the interface back up did not arrive: " << fieldsOf(journal, "api/addadapter", "Data");
  } else {
    std::cout << "[ NOTE ] no private network namespace (needs root): the interface step is left out\n";
    RecordProperty("networkStep", "skipped");
  }
  ASSERT_LT(Clock::now(), extendedEnd) << "the steps took longer than the exam";

  // The extension holds the exam open: heartbeats go on past the original end, and the sign-out comes
  // only after the extended one.
  const auto signOut = journal.waitFor([](const json& e) { return isCall(e, "api/signout"); },
                                       secondsBetween(Clock::now(), extendedEnd) + 90);
  ASSERT_TRUE(signOut) << "no sign-out; the client's output:\n" << clientOutput();
  EXPECT_GE(secondsBetween(extendedEnd, journal.seenAt(*signOut)), -2.0);
  EXPECT_LT(secondsBetween(extendedEnd, journal.seenAt(*signOut)), 60.0);
  EXPECT_EQ(bodyOf(*signOut).value("Action", 0), 3);  // the exam ended
  EXPECT_TRUE(std::any_of(journal.entries().begin(), journal.entries().end(), [&](const json& e) {
    return isCall(e, "api/heartbeat") && journal.seenAt(e) > originalEnd + std::chrono::seconds(5);
  })) << "no heartbeat after the original end";

  // The client ends by itself, leaving neither its data nor its installation behind.
  ASSERT_TRUE(client_);
  const auto status = client_->wait(60);
  client_.reset();
  ASSERT_TRUE(status.has_value()) << "the client did not end after the sign-out: " << clientOutput();
  EXPECT_EQ(*status, 0) << clientOutput();
  EXPECT_FALSE(fs::exists(executable())) << "the installation is still there";
  EXPECT_FALSE(fs::exists(keystrokeHelper())) << "the keystroke helper is still there";
  EXPECT_FALSE(fs::exists(loginPagesExecutable())) << "the login pages' executable is still there";
  EXPECT_FALSE(fs::exists(executable().parent_path() / std::string(InstallationRemoval::kMarkerFile)))
      << "the installation's marker is still there";
  EXPECT_EQ(test::readFile(studentsNote()), "the student's own notes\n") << "the student's file is gone";
  EXPECT_FALSE(fs::exists(storageFolder())) << "the storage folder (outbox, log) is still there";

  // The whole session log arrived before the sign-out, the extension and every observation in it.
  journal.poll();
  std::string sessionLog;
  for (const json& e : test::entriesFor(journal.entries(), test::Call{"api/savesessionlog"})) {
    sessionLog += bodyOf(e).value("Data", "");
    EXPECT_LT(e.value("seq", std::uint64_t{0}), signOut->value("seq", std::uint64_t{0}));
  }
  std::int64_t keys = 0, pastes = 0;
  for (const json& e : test::entriesFor(journal.entries(), test::Call{"api/addkeystroke"})) {
    keys += bodyOf(e).value("KeyCount", std::int64_t{0});
    pastes += bodyOf(e).value("PasteCount", std::int64_t{0});
  }
  // The typed letters and Control (a key of its own); V with Control is the paste.
  EXPECT_EQ(keys, static_cast<std::int64_t>(std::strlen(kTyped)) + 1) << linesWith(sessionLog, "eystroke");
  EXPECT_EQ(pastes, 1) << linesWith(sessionLog, "astetryk");
  EXPECT_THAT(sessionLog, HasSubstr(extended));
  EXPECT_THAT(sessionLog, HasSubstr("Sidste log sendes"));
}

// Sets up this program's own network namespace, IPv4 only, with a link that carries the default route, so
// that the client sees itself online; false (in the machine's namespace) when that is not allowed.
bool enterPrivateNetwork() {
  const int original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original < 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(original);
    return false;
  }
  const bool ready = [] {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool loopbackUp = ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                            (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                             ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
    ::close(s);
    // Without IPv6 the links bring no address of their own a moment after they come up, which the web
    // engine would take for a change of network in the middle of the login's first page.
    for (const char* knob :
         {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
      std::ofstream(knob) << "1";
    }
    // Quiet on standard output: the test's discovery reads it.
    return loopbackUp && std::system(
                             "(ip link add qvlan0 type veth peer name qvlan1 && "
                             "ip addr add 10.200.0.1/24 dev qvlan0 && ip link set qvlan1 up && "
                             "ip link set qvlan0 up && ip route add default via 10.200.0.2) >/dev/null") == 0;
  }();
  if (!ready) {
    (void)::setns(original, CLONE_NEWNET);
  }
  ::close(original);
  return ready;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  qv::gPrivateNetwork = qv::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
