#include "core/http/CurlRuntime.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http/CurlTransfer.h"
#include "core/http/TrustAnchors.h"
#include "runtime/Clock.h"
#include "runtime/Runtime.h"
#include "runtime/SerialQueue.h"

namespace qv {
namespace curl {
namespace {

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
// The callback queues of every session, so that the end of the process can wait for their completions.
class SessionQueues {
 public:
  void enroll(const std::shared_ptr<SerialQueue>& queue) {
    std::lock_guard lock(mutex_);
    std::erase_if(queues_, [](const auto& weak) { return weak.expired(); });
    queues_.push_back(queue);
  }
  std::vector<std::shared_ptr<SerialQueue>> live() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<SerialQueue>> out;
    for (const auto& weak : queues_) {
      if (auto queue = weak.lock()) out.push_back(std::move(queue));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<SerialQueue>> queues_;
};

// A libcurl multi handle driven by one thread.
class CurlWorker {
 public:
  CurlWorker() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_.reset(curl_multi_init());
    thread_ = std::thread([this] { run(); });
  }
  CurlWorker(const CurlWorker&) = delete;
  CurlWorker& operator=(const CurlWorker&) = delete;

  void add(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        pending_.push_back(std::move(transfer));
        transfer.reset();
      }
    }
    if (transfer) {
      deliver(std::move(transfer), cancelled());
      return;
    }
    curl_multi_wakeup(multi_.get());
  }

  // Stops the worker and waits, at most `seconds`, until it has handed every unfinished transfer back as
  // cancelled. A worker caught in a call that does not return (a trust file that blocks) is left
  // behind: false, and it hands nothing back any more.
  bool shutdown(double seconds) {
    std::lock_guard serial(shutdownMutex_);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_.get());
    if (!thread_.joinable()) {
      std::lock_guard lock(mutex_);
      return finished_;
    }
    bool ended = false;
    {
      std::unique_lock lock(mutex_);
      ended =
          Runtime::current().waitUntil(lock, finishedCv_, uptimeNow() + seconds, [&] { return finished_; });
      if (!ended) abandoned_ = true;
    }
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
    return ended;
  }

  // The thread has handed everything back and ended.
  bool ended() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  static TransportResult cancelled() {
    return failure(URLError::cancelled, "the HTTPS session was shut down");
  }

  void run() {
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    std::vector<std::unique_ptr<Transfer>> incoming;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        incoming.swap(pending_);
        if (stopping_) break;
      }
      for (auto& t : incoming) {
        if (curl_multi_add_handle(multi_.get(), t->easy.get()) != CURLM_OK) {
          deliver(std::move(t), failure(URLError::unknown, "the transfer could not be started"));
          continue;
        }
        CURL* easy = t->easy.get();
        active.emplace(easy, std::move(t));
      }
      incoming.clear();
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi_.get(), easy);
        auto it = active.find(easy);
        if (it == active.end()) continue;
        auto transfer = std::move(it->second);
        active.erase(it);
        hopEnded(std::move(transfer), result, active);
      }
      // Wakes on socket activity, on curl's own timers, or on add(); at least once a second while
      // transfers run, so that their time limits are checked.
      curl_multi_poll(multi_.get(), nullptr, 0, active.empty() ? 60000 : 1000, nullptr);
    }
    // What has not finished is not sent (or its answer is not read): its caller keeps the request.
    bool abandoned = false;
    {
      std::lock_guard lock(mutex_);
      abandoned = abandoned_;
    }
    for (auto& [easy, transfer] : active) {
      curl_multi_remove_handle(multi_.get(), easy);
      if (!abandoned) deliver(std::move(transfer), cancelled());
    }
    for (auto& transfer : incoming) {
      if (!abandoned) deliver(std::move(transfer), cancelled());
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    finishedCv_.notify_all();
  }

  // Delivers the outcome, or starts the next hop of a followed redirect.
  void hopEnded(std::unique_ptr<Transfer> t, CURLcode code,
                std::map<CURL*, std::unique_ptr<Transfer>>& active) {
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      std::optional<std::string> refused;
      if (followRedirect(*t, status, &refused)) {
        if (refused) {
          deliver(std::move(t), failure(URLError::unknown, *refused));
        } else if (curl_multi_add_handle(multi_.get(), t->easy.get()) != CURLM_OK) {
          deliver(std::move(t), failure(URLError::unknown, "the redirect could not be followed"));
        } else {
          CURL* easy = t->easy.get();
          active.emplace(easy, std::move(t));
        }
        return;
      }
    }
    TransportResult result = resultOf(*t, code);
    deliver(std::move(t), std::move(result));
  }

  MultiHandle multi_;
  std::mutex shutdownMutex_;  // one shutdown at a time; guards thread_ after the start
  std::thread thread_;
  std::mutex mutex_;  // guards the rest
  std::condition_variable finishedCv_;
  std::vector<std::unique_ptr<Transfer>> pending_;
  bool stopping_ = false;
  bool finished_ = false;   // the worker has handed everything back and ended
  bool abandoned_ = false;  // a shutdown stopped waiting for it
};

}  // namespace
}  // namespace curl

struct CurlRuntime::Parts {
  std::unique_ptr<curl::CurlWorker> worker = std::make_unique<curl::CurlWorker>();
  curl::SessionQueues queues;
  TrustAnchors anchors;
};

std::shared_ptr<CurlRuntime> CurlRuntime::make() {
  return std::shared_ptr<CurlRuntime>(new CurlRuntime());
}

CurlRuntime::CurlRuntime() : parts_(std::make_unique<Parts>()) {}

CurlRuntime::~CurlRuntime() {
  (void)shutdown(kShutdownSeconds);
  // A thread left inside a call that does not return still uses the worker: it is never freed.
  if (!parts_->worker->ended()) (void)parts_->worker.release();
}

bool CurlRuntime::shutdown(double seconds) {
  const double deadline = uptimeNow() + seconds;
  if (!parts_->worker->shutdown(seconds)) return false;
  // The completions handed back run on their sessions' queues: each gets what is left of the time.
  bool drained = true;
  for (const auto& queue : parts_->queues.live()) {
    if (queue->isCurrent()) continue;
    drained = queue->drain(std::max(deadline - uptimeNow(), 0.0)) && drained;
  }
  return drained;
}

void CurlRuntime::add(std::unique_ptr<curl::Transfer> transfer) {
  parts_->worker->add(std::move(transfer));
}

void CurlRuntime::enroll(const std::shared_ptr<SerialQueue>& queue) {
  parts_->queues.enroll(queue);
}

TrustAnchors& CurlRuntime::trustAnchors() {
  return parts_->anchors;
}

}  // namespace qv
