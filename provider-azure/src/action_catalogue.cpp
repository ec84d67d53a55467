/*
 * Works out which actions a resource can be offered, from its native type and, for scaling, the
 * sku in its raw record. Fixed tables hold the simple actions; azure_resource_actions turns their
 * rows into specs, then adds a scale action and a connection-string action for the types that have
 * one. Types are compared exactly with lower-case names, so a type in mixed case matches nothing.
 * The code is plain lookup over constant tables: it sends no request and keeps no state between
 * calls.
 */
#include <array>
#include <limits>

#include "ascii.hpp"
#include "halvion/azure/actions.hpp"

namespace halvion::azure {

namespace {

using json = nlohmann::json;

// The last field of a row becomes the risk: true gives Disruptive, false gives Safe. In these
// tables the start rows are false and the rows that stop, restart or deallocate are true. Row
// order is the order in which the actions are listed.
constexpr std::array kWebApp = {
    StaticAction{"restart", "restart", "Restart", "Restarts the app on every instance. Requests in flight may fail.",
                 true},
    StaticAction{"stop", "stop", "Stop", "Stops the app. It answers 403 until it is started again.", true},
    StaticAction{"start", "start", "Start", "Starts the app.", false},
};
constexpr std::array kContainerApp = {
    StaticAction{"stop", "stop", "Stop", "Stops every revision of the app.", true},
    StaticAction{"start", "start", "Start", "Starts the app.", false},
};
constexpr std::array kVirtualMachine = {
    StaticAction{"restart", "restart", "Restart", "Restarts the virtual machine.", true},
    StaticAction{"deallocate", "deallocate", "Stop (deallocate)",
                 "Shuts the VM down and releases its compute, so it stops billing for it. A dynamic public IP is "
                 "released too.",
                 true},
    StaticAction{"start", "start", "Start", "Starts the virtual machine.", false},
};
constexpr std::array kScaleSet = {
    StaticAction{"restart", "restart", "Restart all instances", "Restarts every instance of the scale set at once.",
                 true},
};
constexpr std::array kCluster = {
    StaticAction{"stop", "stop", "Stop cluster",
                 "Stops the control plane and every node. Workloads go down until the cluster is started.", true},
    StaticAction{"start", "start", "Start cluster", "Starts a stopped cluster. Takes several minutes.", false},
};
constexpr std::array kContainerGroup = {
    StaticAction{"restart", "restart", "Restart", "Restarts every container in the group.", true},
    StaticAction{"stop", "stop", "Stop", "Stops every container in the group.", true},
    StaticAction{"start", "start", "Start", "Starts the container group.", false},
};

constexpr std::string_view kScaleSetType = "microsoft.compute/virtualmachinescalesets";
constexpr std::string_view kPlanType = "microsoft.web/serverfarms";

// The size is written out, so it must match the rows: a spare element would be an empty text and
// would match a resource with an empty type.
constexpr std::array<std::string_view, 6> kConnectionStringTypes = {
    "microsoft.storage/storageaccounts",     "microsoft.servicebus/namespaces",
    "microsoft.eventhub/namespaces",         "microsoft.cache/redis",
    "microsoft.documentdb/databaseaccounts", "microsoft.appconfiguration/configurationstores",
};

struct ApiVersion {
  std::string_view type, version;
};
// Each type that gets an action in this code has a row here, so a type added to static_actions or
// kConnectionStringTypes needs one too. Otherwise action_api_version returns none for it.
constexpr std::array<ApiVersion, 14> kApiVersions = {{
    {"microsoft.web/sites", "2023-12-01"},
    {"microsoft.web/sites/slots", "2023-12-01"},
    {"microsoft.web/serverfarms", "2023-12-01"},
    {"microsoft.app/containerapps", "2024-03-01"},
    {"microsoft.cache/redis", "2024-03-01"},
    {"microsoft.compute/virtualmachines", "2024-07-01"},
    {"microsoft.compute/virtualmachinescalesets", "2024-07-01"},
    {"microsoft.containerservice/managedclusters", "2024-09-01"},
    {"microsoft.containerinstance/containergroups", "2023-05-01"},
    {"microsoft.storage/storageaccounts", "2023-05-01"},
    {"microsoft.servicebus/namespaces", "2021-11-01"},
    {"microsoft.eventhub/namespaces", "2024-01-01"},
    {"microsoft.documentdb/databaseaccounts", "2024-05-15"},
    {"microsoft.appconfiguration/configurationstores", "2023-03-01"},
}};

// The most workers an App Service plan of this pricing tier can run; none: it cannot scale.
std::optional<std::uint32_t> plan_max_workers(const json& raw) {
  if (!raw.is_object()) return std::nullopt;
  auto sku = raw.find("sku");
  if (sku == raw.end() || !sku->is_object()) return std::nullopt;
  auto tier = sku->find("tier");
  if (tier == sku->end() || !tier->is_string()) return std::nullopt;
  // The tier is lowered before the comparison, so "PremiumV3" becomes "premiumv3", matches the
  // premium prefix and gives 30.
  const std::string t = ascii_lower(tier->get_ref<const std::string&>());
  if (t == "basic") return 3;
  if (t == "standard") return 10;
  // "elasticpremium" needs its own test because it does not begin with "premium".
  if (t.starts_with("premium") || t == "elasticpremium" || t == "workflowstandard") return 30;
  if (t.starts_with("isolated")) return 100;
  // An unlisted tier, such as "Free", ends here, and the plan is then offered no scale action.
  return std::nullopt;
}

// Both limits are inclusive bounds for the instance count. An unknown current count stays none and
// does not prevent the action from being offered.
core::ActionSpec scale_action(std::uint32_t min, std::uint32_t max, std::string description,
                              std::optional<std::uint32_t> current) {
  core::ActionSpec spec;
  spec.id = "scale";
  spec.title = "Scale";
  spec.description = std::move(description);
  spec.risk = core::ActionRisk::Disruptive;
  spec.count = core::CountSpec{"Instances", min, max, current};
  return spec;
}

}  // namespace

// The span points into constants that live as long as the program, so callers may keep it. An
// unknown type gives an empty span.
std::span<const StaticAction> static_actions(std::string_view type) {
  if (type == "microsoft.web/sites" || type == "microsoft.web/sites/slots") return kWebApp;
  if (type == "microsoft.app/containerapps") return kContainerApp;
  if (type == "microsoft.compute/virtualmachines") return kVirtualMachine;
  if (type == kScaleSetType) return kScaleSet;
  if (type == "microsoft.containerservice/managedclusters") return kCluster;
  if (type == "microsoft.containerinstance/containergroups") return kContainerGroup;
  return {};
}

std::optional<std::string_view> action_api_version(std::string_view type) {
  for (const auto& a : kApiVersions)
    if (a.type == type) return a.version;
  return std::nullopt;
}

// A missing or non-object sku, or a missing capacity, gives none rather than 0, so an unknown
// count is not mistaken for zero instances.
std::optional<std::uint32_t> sku_capacity(const json& record) {
  if (!record.is_object()) return std::nullopt;
  auto sku = record.find("sku");
  if (sku == record.end() || !sku->is_object()) return std::nullopt;
  auto capacity = sku->find("capacity");
  if (capacity == sku->end()) return std::nullopt;
  return json_u32(*capacity);
}

// The order is fixed: table rows, then scale, then connection string. A scale set therefore gets
// "restart" followed by "scale".
std::vector<core::ActionSpec> azure_resource_actions(const core::Resource& resource) {
  std::vector<core::ActionSpec> out;
  if (resource.provider != core::ProviderKind::Azure) return out;
  const std::string& type = resource.native_type;
  for (const auto& row : static_actions(type)) {
    core::ActionSpec spec;
    spec.id = row.id;
    spec.title = row.title;
    spec.description = row.description;
    spec.risk = row.disruptive ? core::ActionRisk::Disruptive : core::ActionRisk::Safe;
    out.push_back(std::move(spec));
  }
  if (type == kScaleSetType)
    out.push_back(scale_action(0, 1000,
                               "Sets the scale set's capacity. Removing instances deletes them; an autoscale rule may "
                               "change the count again.",
                               sku_capacity(resource.raw.parse())));
  if (type == kPlanType) {
    // Parsed once, because both the tier limit and the current capacity come from it. A Basic plan
    // with capacity 2 gets a range of 1 to 3 with 2 as the current count.
    const json raw = resource.raw.parse();
    if (auto max = plan_max_workers(raw))
      out.push_back(scale_action(1, *max,
                                 "Sets how many workers the plan runs. Every app on the plan runs on each worker, and "
                                 "each worker is billed.",
                                 sku_capacity(raw)));
  }
  // The listed types are distinct, so at most one such action is added even though the loop does
  // not stop at a match.
  for (std::string_view t : kConnectionStringTypes)
    if (t == type) {
      core::ActionSpec spec;
      spec.id = "connection-string";
      spec.title = "Connection string";
      spec.description =
          "Fetches the primary connection string. It carries a key with full access: it is shown here once and never "
          "saved.";
      spec.risk = core::ActionRisk::Reveal;
      out.push_back(std::move(spec));
    }
  return out;
}

}  // namespace halvion::azure
