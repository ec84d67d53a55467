#pragma once
// A fuzz input taken as the AWS shared files: the config file, a NUL byte, and the credentials
// file (no NUL: all config). Both are written to the scratch folder, which is also HOME.

#include <string_view>

#include "driver.hpp"
#include "halvion/awsc/environment.hpp"
#include "support/scratch_dir.hpp"

namespace halvion::fuzz {

struct SharedFilesInput {
  std::string_view config, credentials;  // views of the input
  awsc::Environment env;                 // points the readers at the two files
};

inline SharedFilesInput write_shared_files(std::string_view input) {
  const auto [config, credentials] = split_at_nul(input);
  const auto& dir = scratch_dir();
  write_file(dir / "config", config);
  write_file(dir / "credentials", credentials);
  return {config, credentials,
          awsc::Environment::fixed({{"AWS_CONFIG_FILE", (dir / "config").string()},
                                    {"AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string()},
                                    {"HOME", dir.string()}})};
}

}  // namespace halvion::fuzz
