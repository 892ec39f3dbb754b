#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/BrowserAddressReader.h"

namespace qv::test {

// A browser address reader that answers from a script: each read takes the next scripted answer, or the
// standing answer when the script is used up. Records every read.
class FakeBrowserAddressReader final : public platform::BrowserAddressReader {
 public:
  struct Read {
    std::int64_t pid = 0;
    std::string bundleID;
    platform::BrowserPage page = platform::BrowserPage::activeTab;
  };

  platform::BrowserAddress read(const platform::RunningApplication& browser,
                                platform::BrowserPage page) override;

  // Answers for the next reads, in order.
  void script(std::vector<platform::BrowserAddress> answers);
  // The answer once the script is used up (at first: a failure).
  void setStanding(platform::BrowserAddress answer);
  std::vector<Read> reads() const;
  // The browser of the last read, as the probe handed it over.
  platform::RunningApplication lastBrowser() const;
  void clearReads();

 private:
  mutable std::mutex mutex_;  // guards the three below
  std::deque<platform::BrowserAddress> scripted_;
  platform::BrowserAddress standing_ = platform::BrowserAddress::failure();
  std::vector<Read> reads_;
  platform::RunningApplication lastBrowser_;
};

}  // namespace qv::test
