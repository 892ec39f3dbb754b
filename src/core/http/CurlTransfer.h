#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http/Transport.h"
#include "runtime/SerialQueue.h"

// What the libcurl transport (CurlTransport.cpp) and the worker that runs its transfers (CurlRuntime.cpp)
// share.
namespace qv::curl {

// Owners of libcurl's handles.
struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// Why one of our callbacks stopped a transfer.
enum class Stop { none, idle, total, tooLarge, noMemory };

// One request in flight. The transport prepares it and decides what a finished hop becomes (a followed
// redirect or the outcome); the runtime's worker runs it and owns it from add() until it completes.
struct Transfer {
  URLRequest request;  // keeps the body alive for libcurl
  std::shared_ptr<X509_STORE> trust;
  std::function<void()> duringTlsSetup;
  int refusedOption = 0;
  HeaderList headers;
  std::string received;
  char errorText[CURL_ERROR_SIZE] = {};
  // Time-out bookkeeping in microseconds of libcurl's own monotonic clock. Each redirect hop starts
  // its clock anew; `earlierHops` carries the time of the hops before it into the total limit.
  curl_off_t idleLimit = 0;
  curl_off_t totalLimit = 0;
  curl_off_t earlierHops = 0;
  curl_off_t lastMoved = 0;
  curl_off_t lastBytes = -1;
  curl_off_t headerBytes = 0;  // of this hop's answer; libcurl's own counts hold only body bytes
  Stop stop = Stop::none;
  int redirects = 0;
  std::shared_ptr<SerialQueue> queue;
  Transport::Completion completion;
  EasyHandle easy;  // last: cleaned up before the list and the body it points at
};

inline TransportResult failure(int code, std::string description) {
  return TransportResult{URLError{code, std::move(description)}, std::nullopt, std::nullopt};
}

// Runs `completion` exactly once, on the session's queue.
inline void deliver(std::shared_ptr<SerialQueue> queue, Transport::Completion completion,
                    TransportResult result) {
  queue->async([completion = std::move(completion), result = std::move(result)]() mutable {
    completion(std::move(result));
  });
}

inline void deliver(std::unique_ptr<Transfer> t, TransportResult result) {
  deliver(std::move(t->queue), std::move(t->completion), std::move(result));
}

// Points the transfer at the next hop of a redirect that stays within the request's origin; false
// when the redirect is refused (it is then delivered as the answer it is); `failure` is set when the next
// hop could not be set up.
bool followRedirect(Transfer& t, long status, std::optional<std::string>* failure);

// The outcome of a finished hop.
TransportResult resultOf(Transfer& t, CURLcode code);

}  // namespace qv::curl
