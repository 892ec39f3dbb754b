#pragma once

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/api/Exam.h"
#include "core/api/Student.h"
#include "runtime/DefaultsSuite.h"
#include "session/BaseSensor.h"
#include "session/ExamContext.h"
#include "support/TestHome.h"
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
  Date t0;  // the clock's time when the world was made

  ExamWorld() {
    defaults = DefaultsSuite::make("quorvantis");
    defaults->wipe();
    clock = std::make_shared<MasterClock>(defaults);
    exam = std::make_shared<ExamContext>(clock, defaults, logger.get());
    t0 = clock->now();
  }
  // Ledger writes still queued would land after the home is gone.
  ~ExamWorld() { BaseSensor::flushLastActivity(); }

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

}  // namespace qv::test
