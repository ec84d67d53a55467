// The shared config and credentials files, read as the credential chain reads them: the input is
// the config file, a NUL byte, and the credentials file. Every profile either file names is then
// laid out as a credential plan and asked for its region.

#include <set>
#include <string>

#include "driver.hpp"
#include "halvion/awsc/credentials.hpp"
#include "halvion/awsc/shared_config.hpp"
#include "support/aws_shared_files.hpp"

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace halvion;
  const auto env = fuzz::write_shared_files(fuzz::as_text(data, size)).env;
  const awsc::SharedFiles files = awsc::load_shared_files(env);

  std::set<std::string> names = {"default"};
  for (const auto& [name, _] : files.config.profiles) names.insert(name);
  for (const auto& [name, _] : files.credentials) names.insert(name);
  for (const auto& name : names) {
    (void)awsc::plan_credentials(files, name);
    (void)awsc::profile_region(files, name);
  }
}
