#pragma once

#include <any>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "core/Token.h"
#include "core/api/Exam.h"
#include "core/api/Student.h"
#include "core/http/HTTPClient.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/NotificationCenter.h"
#include "session/BaseSensor.h"
#include "session/ExamContext.h"
#include "session/SensorTally.h"
#include "support/FakeOutboxSink.h"
#include "support/FakePathMonitor.h"
#include "support/FakeTransport.h"
#include "support/SessionToken.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"
#include "support/VirtualRuntime.h"

namespace qv::test {

// A virtual-time world with the defaults suite, the shared clock, a private log and an exam context.
struct ExamWorld {
  TempHome home;
  ScopedVirtualRuntime rt;
  std::shared_ptr<DefaultsSuite> defaults;
  std::shared_ptr<MasterClock> clock;
  PrivateLog logger{home.root() / "log"};
  std::shared_ptr<ExamContext> exam;
  std::shared_ptr<SensorTally> tally = std::make_shared<SensorTally>();
  std::shared_ptr<LastActivityLedger> ledger =
      LastActivityLedger::make(SerialQueue::make("dk.quorvantis.client.lastActivity.rw"), home.defaults());
  Date t0;  // the clock's time when the world was made

  ExamWorld() {
    defaults = home.suite();
    defaults->wipe();
    clock = std::make_shared<MasterClock>(defaults);
    exam = std::make_shared<ExamContext>(clock, defaults, logger.get());
    t0 = clock->now();
  }
  // Ledger writes still queued would land after the home is gone.
  ~ExamWorld() { ledger->flush(); }

  // The log's lines so far, with each line's time replaced by "T", block identifiers by "@ID" and
  // block durations by "done in Nms"; the leading "Start of log" entry is dropped.
  std::vector<std::string> logLines() {
    std::stringstream text(logger.text());
    std::vector<std::string> lines;
    std::string line;
    bool first = true;
    static const std::regex time("^[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}");
    static const std::regex id(" @[0-9A-F]{8}");
    static const std::regex done(" done in [0-9]+ms");
    while (std::getline(text, line)) {
      if (first) {
        first = false;
        continue;
      }
      line = std::regex_replace(line, time, "T", std::regex_constants::format_first_only);
      line = std::regex_replace(line, id, " @ID");
      line = std::regex_replace(line, done, " done in Nms");
      lines.push_back(line);
    }
    return lines;
  }

  // How many log lines contain `text`.
  int logCount(const std::string& text) {
    int n = 0;
    for (const auto& line : logLines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

inline Exam makeExam(Date begin, Date end, std::int64_t timeEndExt = 0, std::int64_t studentTimeExt = 0) {
  Exam exam;
  exam.id = 7;
  exam.status = 1;
  exam.code = "MAT-A";
  exam.description = "Matematik A";
  exam.timeBegin = begin;
  exam.timeEnd = end;
  exam.timeEndExt = timeEndExt;
  exam.studentTimeExt = studentTimeExt;
  return exam;
}

inline Student makeStudent() {
  Student student;
  student.name = "Ada Jensen";
  student.username = "ada01";
  student.classname = "3.b";
  return student;
}

// The backend's way of writing a time: ISO 8601 in UTC, whole seconds.
inline std::string isoTime(Date date) {
  const auto t = static_cast<std::time_t>(date.unixTime());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// An HTTP session whose requests stay under way until the test answers them.
class HeldTransport final : public Transport {
 public:
  std::shared_ptr<DataTask> start(const URLRequest& request, Completion completion) override {
    std::lock_guard lock(mutex_);
    held_.push_back({request, std::move(completion)});
    ++started_;
    return std::make_shared<DataTask>(started_);
  }
  std::shared_ptr<SerialQueue> callbackQueue() const override { return queue_; }

  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Answers the oldest held request with `outcome`; false when none is held.
  bool answerNext(TransportResult outcome) {
    Completion completion;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      completion = std::move(held_.front().second);
      held_.pop_front();
    }
    queue_->async([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
      completion(std::move(outcome));
    });
    return true;
  }

 private:
  std::shared_ptr<SerialQueue> queue_ = SerialQueue::make("held.http.session");
  mutable std::mutex mutex_;  // guards the two below
  std::deque<std::pair<URLRequest, Completion>> held_;
  std::uint64_t started_ = 0;
};

// Every notification of the session sensors posted on a centre, in order, with where it was posted.
class PostRecorder {
 public:
  struct Post {
    std::string name;
    std::any object;
    bool onMainQueue = false;
  };

  explicit PostRecorder(NotificationCenter& center) : center_(center) {
    for (auto name : {notification::appShutDown, notification::examStateDidChange,
                      notification::examTimeDidChange, notification::examWindowDidChange}) {
      ids_.push_back(center_.addObserver(std::string(name), nullptr, [this](const Notification& n) {
        std::lock_guard lock(mutex_);
        posts_.push_back(Post{n.name, n.object, mainQueue()->isCurrent()});
      }));
    }
  }
  ~PostRecorder() {
    for (auto id : ids_) center_.removeObserver(id);
  }
  PostRecorder(const PostRecorder&) = delete;
  PostRecorder& operator=(const PostRecorder&) = delete;

  std::vector<Post> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& post : posts()) out.push_back(post.name);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    posts_.clear();
  }

 private:
  NotificationCenter& center_;
  std::vector<NotificationCenter::ObserverId> ids_;
  mutable std::mutex mutex_;  // guards posts_
  std::vector<Post> posts_;
};

// An ExamWorld with what the session sensors talk to: a fake HTTP session and a client writing into the
// world's log, a network context on a fake path monitor (offline until told), a private notification
// centre whose posts are recorded, a fake outbox and a valid session token.
struct SessionWorld : ExamWorld {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeOutboxSink> outbox = std::make_shared<FakeOutboxSink>();
  std::shared_ptr<Token> token = makeToken(kSessionToken);
  std::shared_ptr<const Settings> settings = makeSettings();
  std::shared_ptr<HTTPClient> http;
  std::shared_ptr<FakePathMonitor> monitor = std::make_shared<FakePathMonitor>();
  std::shared_ptr<NetworkContext> network;
  NotificationCenter center;
  PostRecorder recorder{center};

  SessionWorld() {
    http = std::make_shared<HTTPClient>(clock, transport, token, logger.get(), outbox, settings);
    network = NetworkContext::make(SerialQueue::make("test.network"), monitor, logger.get(), &center);
  }

  SensorDependencies deps() const {
    return SensorDependencies{clock, http, exam, nullptr, network, token, tally, ledger, settings};
  }

  // Goes online or offline and waits until the network context has taken the report.
  void setOnline(bool online) {
    monitor->reportSatisfied(online);
    rt->runUntilIdle();
  }

  // The bodies of the requests sent so far to the call whose path ends in `call` ("api/heartBeat").
  std::vector<nlohmann::json> bodies(const std::string& call) const {
    std::vector<nlohmann::json> out;
    for (const auto& request : transport->requests()) {
      const auto path = request.path().value_or("");
      if (path.size() >= call.size() && path.compare(path.size() - call.size(), call.size(), call) == 0) {
        out.push_back(nlohmann::json::parse(request.body.value_or("null").str(), nullptr, false));
      }
    }
    return out;
  }
};

}  // namespace qv::test
