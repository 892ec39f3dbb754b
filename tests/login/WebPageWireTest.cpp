#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login/PageErrorText.h"
#include "login/WebPageWire.h"

namespace qv::wire {
namespace {

// Frames fed one byte at a time come out whole and in order.
std::vector<std::string> bodiesOf(const std::string& stream) {
  FrameReader reader;
  std::vector<std::string> bodies;
  for (char c : stream) {
    EXPECT_TRUE(reader.append(std::string_view(&c, 1)));
    while (auto body = reader.next()) bodies.push_back(*body);
  }
  return bodies;
}

std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

TEST(WebPageWireTest, EveryCallAndEventSurvivesTheStreamInPieces) {
  const std::vector<Call> calls = {
      Open{7, 0x1234567890abcdefULL, Place{7, -10, 20, 600, -1, true}},
      Load{7,
           "https://idp.example/authorize?a=1&b=%20",
           {{"Authorization", "Basic c2VjcmV0"}, {"X-Empty", ""}}},
      Load{8, std::string("bin\0ary", 7), {}},
      Place{7, 0, 0, 800, 0, false},
      Close{7},
      Ping{0xffffffffu},
  };
  const std::vector<Event> events = {
      Hello{},
      PageEvent{3, EventKind::decidePolicy, std::nullopt, "https://next/", "", 0, false, false},
      PageEvent{3, EventKind::decidePolicy, "https://now/", std::nullopt, "", 0, false, false},
      PageEvent{3, EventKind::didCommit, std::string(), std::nullopt, "", 0, false, false},
      PageEvent{3, EventKind::didFail, "https://x/", std::nullopt, "CertificateErrorDomain", -202, true,
                true},
      PageEvent{4, EventKind::contentProcessTerminated, std::nullopt, std::nullopt, "", 0, false, false},
      Pong{9},
  };
  std::string stream;
  for (const Call& c : calls) stream += encode(c);
  std::vector<std::string> bodies = bodiesOf(stream);
  ASSERT_EQ(bodies.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    auto decoded = decodeCall(bodies[i]);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded.value(), calls[i]);
    EXPECT_FALSE(decodeEvent(bodies[i]).ok()) << "a call read as an event";
  }
  stream.clear();
  for (const Event& e : events) stream += encode(e);
  bodies = bodiesOf(stream);
  ASSERT_EQ(bodies.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    auto decoded = decodeEvent(bodies[i]);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded.value(), events[i]);
  }
}

TEST(WebPageWireTest, MalformedBodiesAreRefused) {
  const std::string load = encode(Load{1, "https://a/", {{"N", "V"}}}).substr(4);
  const std::string event =
      encode(PageEvent{1, EventKind::didFail, "u", "t", "d", -1, false, true}).substr(4);
  std::string manyHeaders = std::string(1, '\x02') + le32(1) + le32(0) + le32(65);
  for (int i = 0; i < 65; ++i) manyHeaders += le32(0) + le32(0);
  std::string badFlag = event;
  badFlag.back() = 2;
  std::string badKind = event;
  badKind[5] = 9;
  std::string overrun = load;
  overrun[5] = '\x7f';  // the address's length runs past the frame
  struct Case {
    const char* name;
    std::string body;
    bool call;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"unknown call", "\x09", true},
      {"unknown event", std::string(1, '\x01'), false},
      {"truncated load", load.substr(0, load.size() - 1), true},
      {"bytes after a load", load + "x", true},
      {"text past the frame", overrun, true},
      {"too many header fields", manyHeaders, true},
      {"truncated event", event.substr(0, event.size() - 1), false},
      {"flag neither 0 nor 1", badFlag, false},
      {"event kind out of range", badKind, false},
      {"hello with bytes", std::string("\x40x", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.call) {
      EXPECT_FALSE(decodeCall(c.body).ok());
    } else {
      EXPECT_FALSE(decodeEvent(c.body).ok());
    }
  }
}

TEST(WebPageWireTest, FramesOverTheLimitAreNeitherWrittenNorRead) {
  // The largest frame passes; one byte more is refused on both sides.
  const std::size_t fixed = encode(Load{1, "", {}}).size() - 4;
  EXPECT_EQ(encode(Load{1, std::string(kMaxFrame - fixed, 'a'), {}}).size(), kMaxFrame + 4);
  EXPECT_TRUE(encode(Load{1, std::string(kMaxFrame - fixed + 1, 'a'), {}}).empty());

  FrameReader reader;
  EXPECT_TRUE(reader.append(le32(kMaxFrame)));
  EXPECT_FALSE(reader.next());
  FrameReader refusing;
  EXPECT_FALSE(refusing.append(le32(kMaxFrame + 1)));
  EXPECT_TRUE(refusing.failed());
  EXPECT_FALSE(refusing.next());
  EXPECT_FALSE(refusing.append(encode(Ping{1})));

  // Behind a good frame, in the same piece.
  FrameReader behind;
  EXPECT_TRUE(behind.append(encode(Ping{1}) + le32(0xffffffffu)));
  EXPECT_TRUE(behind.next());
  EXPECT_FALSE(behind.next());
  EXPECT_TRUE(behind.failed());
}

TEST(WebPageWireTest, ErrorDomainsFromThePagesProcessAreOnlyTheEnginesOwn) {
  EXPECT_EQ(knownPageErrorDomain("DnsErrorDomain"), "DnsErrorDomain");
  EXPECT_EQ(knownPageErrorDomain("Connection\nErrorDomain"), "UnknownErrorDomain");
  EXPECT_EQ(knownPageErrorDomain(""), "UnknownErrorDomain");
  EXPECT_EQ(pageErrorText("DnsErrorDomain", -803), pageErrorText("ConnectionErrorDomain", -105));
  EXPECT_EQ(pageErrorText("UnknownErrorDomain", -202), pageErrorText("InternalErrorDomain", -2));
}

}  // namespace
}  // namespace qv::wire
