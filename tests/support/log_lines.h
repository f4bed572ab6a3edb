// The lines the process-wide logger writes while an object of CapturedLog lives.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace qv::testsupport {

class LogLines : public log::Output {
 public:
  explicit LogLines(std::vector<std::string>* lines) : lines_(lines) {}
  Status Write(std::string_view line) override {
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::vector<std::string>* lines_;
};

class CapturedLog {
 public:
  CapturedLog() { log::UseOutput(std::make_unique<LogLines>(&lines)); }
  ~CapturedLog() { log::UseOutput(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  bool Has(std::string_view text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

}  // namespace qv::testsupport
