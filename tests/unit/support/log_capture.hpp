#pragma once
// Captures the logger's lines (without colour) for the life of the object; logging is switched off
// again when it goes. One capture at a time: the logger is process-wide.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/log.hpp"

namespace qm::test {

class LogCapture {
 public:
  explicit LogCapture(std::string directives = "info") {
    log::Settings s;
    s.directives = std::move(directives);
    s.colour = false;
    s.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    log::init(s);
  }
  ~LogCapture() { log::init(log::Settings{"off", false, [](std::string_view) {}}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> matching(std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& l : all())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  bool any(std::string_view needle) { return !matching(needle).empty(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qm::test
