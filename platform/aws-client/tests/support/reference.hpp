#pragma once
// Test support: the reference scripts of tests/reference, run with Debian's python3 and its
// botocore (never the python3 first on PATH), each on a file of cases; each prints one JSON object.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace halvion::awsc::testing {

inline bool botocore_installed() {
  return std::system("/usr/bin/python3 -c 'import botocore.session' >/dev/null 2>&1") == 0;
}

// Writes `cases` to `cases_file`, runs the script (a path under the source tree) on it and reads
// its answer; the error carries what the script printed.
inline std::expected<nlohmann::json, std::string> reference_answers(const std::string& script,
                                                                    const std::filesystem::path& cases_file,
                                                                    const nlohmann::json& cases) {
  std::filesystem::create_directories(cases_file.parent_path());
  std::ofstream(cases_file) << cases.dump();
  std::string cmd = "env -u PYTHONPATH PYTHONUTF8=1 /usr/bin/python3 " HALVION_SOURCE_DIR "/" + script + " " +
                    cases_file.string();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::unexpected(std::string("cannot start python3"));
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) return std::unexpected(out);
  auto answers = nlohmann::json::parse(out, nullptr, false);
  if (!answers.is_object()) return std::unexpected(out);
  return answers;
}

}  // namespace halvion::awsc::testing
