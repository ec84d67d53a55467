#pragma once
// What reached the fake clouds, one line per request ("aws ROUTE" or "azure METHOD PATH"), kept
// in memory and appended to a file that tests read. Never bodies or credentials.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace halvion::cloud {

class RequestLog {
 public:
  explicit RequestLog(std::filesystem::path file) : file_(std::move(file)) {}
  void add(const std::string& line) {
    std::lock_guard lk(m_);
    std::ofstream(file_, std::ios::app | std::ios::binary) << line << '\n';
  }

 private:
  std::filesystem::path file_;
  std::mutex m_;
};

}  // namespace halvion::cloud
