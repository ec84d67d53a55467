#include "halvion/app/startup.hpp"

namespace halvion::app {

std::map<core::ProviderKind, core::ProviderHandle> make_providers() {
  std::map<core::ProviderKind, core::ProviderHandle> registry;
  return registry;
}

}  // namespace halvion::app
