/*
 * Answers a cloud provider's calls from one JSON file instead of a network. The registry step
 * reads the file once to decide which providers exist and what each can do; from then on a
 * provider keeps only its kind, the file's path and its capabilities, and reads the data again for
 * each call. A call goes through `part`, which loads the file, picks the provider's entry and puts
 * a configured error ahead of any data, then through a `*_from` converter that turns JSON into
 * core records, and last through a filter on the asked accounts or dates. Converters fail on a
 * wrong overall shape, while a single field that is missing or of the wrong type mostly falls back
 * to a default.
 */
#include "halvion/e2e/fixture_provider.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "halvion/core/trace/assemble.hpp"
#include "halvion/core/trace/trace.hpp"
#include "halvion/core/trace/trace_id.hpp"

namespace halvion::e2e {
namespace {

using nlohmann::json;
using core::CoreError;
using core::Result;

// A missing key and a value of another type both read as absent, so `"name": 5` gives nothing
// rather than an exception. An empty string counts as present, which matters to callers that use
// `value_or`.
std::optional<std::string> opt_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text(const json& j, const char* key) { return opt_text(j, key).value_or(""); }

bool flag(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Only whole numbers count as a time: 1700000000 is read, while 1700000000.0 or a quoted date
// reads as absent.
std::optional<core::UnixTime> opt_time(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Values that are not strings are dropped one by one, so `{"env": "dev", "tier": 2}` yields only
// `env`.
core::Tags tags(const json& j) {
  core::Tags out;
  auto it = j.find("tags");
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items())
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  return out;
}

std::optional<double> opt_number(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The parser stores a whole number without a minus sign as unsigned, so -1 and 3.0 are both
// refused here. The range check runs on 64 bits before the cast: 4294967295 passes, and 4294967296
// gives nothing instead of wrapping to 0.
std::optional<std::uint32_t> opt_u32(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// `text` with every "{count}" replaced by the count (nothing when there is none).
std::string with_count(std::string text, std::optional<std::uint32_t> count) {
  const std::string value = count ? std::to_string(*count) : "";
  // The search goes on behind the inserted text, so the loop always moves forward. With a count of
  // 3, "Scaled to {count}" matches at 10, the 7 characters of the placeholder become "3", and the
  // next search starts at 11.
  for (std::size_t at = text.find("{count}"); at != std::string::npos; at = text.find("{count}", at + value.size()))
    text.replace(at, 7, value);
  return text;
}

// The converters run this first, so that a misplaced value fails with a message naming the section
// instead of turning into a record of blank fields. An empty list passes.
Result<void> need_list(const json& list, std::string_view what) {
  if (!list.is_array()) return std::unexpected(CoreError::other("fixture: " + std::string(what) + " is not a list"));
  for (const auto& e : list)
    if (!e.is_object()) return std::unexpected(CoreError::other("fixture: an entry of " + std::string(what) + " is not an object"));
  return {};
}

// The words come from `core::json_text`, so the fixture follows the program's own spelling. A
// capability missing from this list counts as unknown, and `fixture_registry` then refuses the
// fixture.
std::optional<core::Capability> capability_from(std::string_view word) {
  using core::Capability;
  for (Capability c : {Capability::Inventory, Capability::Secrets, Capability::Logs, Capability::Cost,
                       Capability::Traces, Capability::Actions})
    if (core::json_text(c) == word) return c;
  return std::nullopt;
}

// Implements all the capability interfaces at once and lets `caps_` decide which of them callers
// get to see. No fixture data is kept between calls, which is what lets a test edit the file while
// the page runs; the capabilities are the exception, as they are fixed when the provider is built.
class FixtureProvider final : public core::Provider,
                              public core::InventoryCapability,
                              public core::SecretCapability,
                              public core::LogCapability,
                              public core::CostCapability,
                              public core::TraceCapability,
                              public core::ActionCapability {
 public:
  FixtureProvider(core::ProviderKind kind, std::filesystem::path file, std::vector<core::Capability> caps)
      : kind_(kind), file_(std::move(file)), caps_(std::move(caps)) {}

  core::ProviderKind kind() const override { return kind_; }
  std::string_view name() const override { return core::display_name(kind_); }
  std::vector<core::Capability> capabilities() const override { return caps_; }

  // Accounts are not filtered by id, unlike resources, stores and log sources.
  asio::awaitable<Result<std::vector<core::Account>>> fetch_accounts() override {
    auto section = part("accounts");
    if (!section) co_return std::unexpected(std::move(section).error());
    co_return accounts_from(kind_, *section);
  }

  // These six accessors are the only gate on a capability: the object implements every interface
  // regardless, so a null here is what tells the caller that it is not offered. The pointer is the
  // provider itself, owned by whoever holds the provider, and must not outlive it.
  core::InventoryCapability* as_inventory() override { return has(core::Capability::Inventory) ? this : nullptr; }
  core::SecretCapability* as_secrets() override { return has(core::Capability::Secrets) ? this : nullptr; }
  core::LogCapability* as_logs() override { return has(core::Capability::Logs) ? this : nullptr; }
  core::CostCapability* as_cost() override { return has(core::Capability::Cost) ? this : nullptr; }
  core::TraceCapability* as_traces() override { return has(core::Capability::Traces) ? this : nullptr; }
  core::ActionCapability* as_actions() override { return has(core::Capability::Actions) ? this : nullptr; }

  asio::awaitable<Result<std::vector<core::Resource>>> fetch_resources(std::vector<std::string> ids) override {
    // The data sits under "resources", but a test makes this call fail through the "inventory"
    // entry of "errors", hence the two names.
    auto section = part("resources", "inventory");
    if (!section) co_return std::unexpected(std::move(section).error());
    auto all = resources_from(kind_, *section);
    if (!all) co_return all;
    // An empty list of ids matches nothing, so it yields no resources rather than all of them.
    std::erase_if(*all, [&](const core::Resource& r) { return !asked(ids, r.account_id); });
    co_return all;
  }

  asio::awaitable<Result<std::vector<core::SecretStore>>> fetch_stores(std::vector<std::string> ids) override {
    auto section = part("stores");
    if (!section) co_return std::unexpected(std::move(section).error());
    auto all = stores_from(kind_, *section);
    if (!all) co_return all;
    std::erase_if(*all, [&](const core::SecretStore& s) { return !asked(ids, s.account_id); });
    co_return all;
  }

  asio::awaitable<Result<std::vector<core::Secret>>> fetch_secrets(core::SecretStore store) override {
    // A store's listing may take a while, so that a test can watch syncs overlap.
    if (auto delay = delay_ms("secrets", store.id); delay > 0) {
      // The timer suspends this coroutine instead of blocking its thread, so other work on the
      // same executor can go on during the delay.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Read only after the wait, so the answer, or the configured error, is the one in the file
    // when the delay ends and not when the call began.
    auto section = part("secrets");
    if (!section) co_return std::unexpected(std::move(section).error());
    // A store without an entry has no secrets and still succeeds. The check must come before the
    // lookup below, which expects the key to be there.
    if (!section->is_object() || !section->contains(store.id)) co_return std::vector<core::Secret>{};
    co_return secrets_from(store.id, (*section)[store.id]);
  }

  asio::awaitable<Result<std::vector<core::SecretVersion>>> secret_versions(core::SecretStore store, std::string name) override {
    auto section = part("versions");
    if (!section) co_return std::unexpected(std::move(section).error());
    auto list = in_store(*section, store.id, name);
    // Unlike a store without secrets, a secret without listed versions is an error.
    if (!list) co_return std::unexpected(CoreError::not_found("fixture: no versions of " + name));
    co_return versions_from(*list);
  }

  asio::awaitable<Result<core::SecretValue>> secret_value(core::SecretStore store, std::string name,
                                                          std::optional<std::string> version) override {
    auto section = part("values");
    if (!section) co_return std::unexpected(std::move(section).error());
    // A version has its own key next to the plain name: for name "db" and version "2" the value is
    // read from "db@2", and without a version from "db". A versioned request does not fall back to
    // the plain name.
    auto value = in_store(*section, store.id, version ? name + "@" + *version : name);
    if (!value || !value->is_string()) co_return std::unexpected(CoreError::not_found("fixture: no value of " + name));
    // The version is handed back as it was asked, so a request without one gets an answer without
    // one.
    co_return core::SecretValue{name, version, value->get<std::string>(), std::nullopt};
  }

  asio::awaitable<Result<std::vector<core::LogSource>>> list_log_sources(std::vector<std::string> ids) override {
    auto section = part("logSources");
    if (!section) co_return std::unexpected(std::move(section).error());
    auto all = log_sources_from(kind_, *section);
    if (!all) co_return all;
    std::erase_if(*all, [&](const core::LogSource& s) { return !asked(ids, s.account_id); });
    co_return all;
  }

  // Synchronous and infallible: a fixture that cannot be read offers no templates.
  std::vector<core::LogTemplate> log_templates() const override {
    auto section = part("logTemplates");
    std::vector<core::LogTemplate> out;
    if (!section || !section->is_array()) return out;
    for (const auto& t : *section) {
      // Entries of the wrong shape are passed over here, since this method has no way to report an
      // error.
      if (!t.is_object()) continue;
      out.push_back({text(t, "id"), text(t, "title"), text(t, "description"), text(t, "kind"), text(t, "query"),
                     flag(t, "live", false)});
    }
    return out;
  }

  // The answer depends on the source's id alone. The two string arguments are ignored, so every
  // query on a source gets the same rows.
  asio::awaitable<Result<core::LogResult>> query_logs(core::LogSource source, std::string, std::string) override {
    co_return log_result("logResults", "logs", source.id);
  }
  asio::awaitable<Result<core::LogResult>> tail_logs(core::LogSource source, std::string, std::string) override {
    co_return log_result("tailResults", "tail", source.id);
  }

  asio::awaitable<Result<std::vector<core::CostRow>>> query_costs(std::vector<std::string> ids, core::CostGroupBy group_by,
                                                                   std::string from, std::string to) override {
    auto section = part("costRows", "costs");
    if (!section) co_return std::unexpected(std::move(section).error());
    // Points into `section`, which therefore has to stay alive and unchanged until the rows have
    // been filtered below.
    const json* list = nullptr;
    if (section->is_object()) {
      const std::string kind(core::group_by_text(group_by.kind));
      // Grouping by the tag "env" tries "tag:env" first. Only when that key is absent does the
      // next line look under the plain word for the grouping, which serves all tags alike.
      if (group_by.kind == core::CostGroupBy::Kind::Tag) list = find(*section, "tag:" + group_by.key);
      if (list == nullptr) list = find(*section, kind);
    }
    if (list == nullptr) co_return std::vector<core::CostRow>{};
    auto rows = cost_rows_from(*list);
    if (!rows) co_return rows;
    // Which rows belong to which account is kept beside them, in the same order.
    std::vector<core::CostRow> kept;
    // Pairing by index holds because `cost_rows_from` returns exactly one row per list entry or
    // fails as a whole. If it ever skipped an entry, later rows would be checked against the wrong
    // account.
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const core::CostRow& row = (*rows)[i];
      const auto account = opt_text((*list)[i], "accountId");
      // Dates are compared as text with both ends included, which gives calendar order for
      // zero-padded year-month-day. From "2024-05-01" to "2024-05-31", a row of "2024-05-31" stays
      // and one of "2024-06-01" goes. A row without an `accountId` is kept whichever accounts are
      // asked.
      if (row.date < from || row.date > to || (account && !asked(ids, *account))) continue;
      kept.push_back(row);
    }
    co_return kept;
  }

  // The accounts and the last argument play no part; the trace is chosen from the query text
  // alone.
  asio::awaitable<Result<core::Trace>> find_trace(std::vector<std::string>, std::string query, std::string) override {
    co_return trace_for(query);
  }

  std::vector<core::ActionSpec> resource_actions(const core::Resource& resource) const override {
    auto section = part("actions");
    if (!section || !section->is_object()) return {};
    // The list under the resource's own id replaces the one for its native type; the two are not
    // merged. An empty list under the id thus hides all the actions of the type for that one
    // resource.
    const json* list = find(*section, resource.id);
    if (list == nullptr) list = find(*section, resource.native_type);
    if (list == nullptr) return {};
    auto specs = action_specs_from(*list);
    // The return type has no room for an error, so a list that does not convert offers no actions
    // at all, even when just one entry is bad.
    return specs ? std::move(*specs) : std::vector<core::ActionSpec>{};
  }

  asio::awaitable<Result<core::ActionOutcome>> run_action(core::Resource, core::ActionSpec action,
                                                          std::optional<std::uint32_t> count) override {
    auto section = part("actionOutcomes", "actions");
    if (!section) co_return std::unexpected(std::move(section).error());
    // Outcomes are keyed by the action's id only, so the same action gives the same outcome on
    // every resource.
    const json* entry = section->is_object() ? find(*section, action.id) : nullptr;
    if (entry == nullptr) co_return std::unexpected(CoreError::other("fixture: no outcome for " + action.id));
    co_return outcome_from(*entry, count);
  }

 private:
  bool has(core::Capability c) const { return std::find(caps_.begin(), caps_.end(), c) != caps_.end(); }
  static bool asked(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // The result points into `object` and is valid only as long as that lives, so call it on a named
  // section and not on a temporary.
  static const json* find(const json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

  // Lenient on purpose of its callers' flow: entries that are not objects are skipped, and a
  // missing or unusable `rows` counts as 0.
  static std::vector<core::TraceSource> trace_sources(const json& list) {
    std::vector<core::TraceSource> out;
    if (!list.is_array()) return out;
    for (const auto& s : list) {
      if (!s.is_object()) continue;
      const auto rows = opt_u32(s, "rows");
      out.push_back({text(s, "id"), text(s, "name"), rows.value_or(0), opt_text(s, "error")});
    }
    return out;
  }

  Result<core::Trace> trace_for(const std::string& query) const {
    auto section = part("traces");
    // A configured error is returned before the query is parsed, so it wins even over text that
    // holds no trace id.
    if (!section) return std::unexpected(std::move(section).error());
    auto id = core::parse_trace_id(query);
    if (!id) return std::unexpected(std::move(id).error());
    // The lookup uses the parsed id and not the pasted text, so the fixture's key has to be
    // written in the form `parse_trace_id` returns.
    const json* trace = section->is_object() ? find(*section, *id) : nullptr;
    std::vector<core::TraceItem> items;
    std::vector<core::TraceSource> sources;
    if (trace != nullptr && trace->is_object()) {
      if (auto it = trace->find("items"); it != trace->end()) {
        // One malformed item fails the whole lookup, whereas malformed sources are merely skipped.
        if (auto ok = need_list(*it, "trace items"); !ok) return std::unexpected(std::move(ok).error());
        for (const auto& i : *it) {
          auto read = trace_item_from(i);
          if (!read) return std::unexpected(std::move(read).error());
          items.push_back(std::move(*read));
        }
      }
      // A trace that is listed but names no sources gets none; the shared "traceSources" are not
      // consulted for it. `value` needs an object, which the condition above has established.
      sources = trace_sources(trace->value("sources", json::array()));
    } else if (auto fallback = part("traceSources")) {
      sources = trace_sources(*fallback);
    }
    return core::assemble_trace(std::move(*id), std::move(items), std::move(sources));
  }

  // `key` names the member that holds the results and `op` the entry in "errors", which differ:
  // "logResults" goes with "logs". A source without an entry succeeds with an empty result.
  Result<core::LogResult> log_result(const char* key, const char* op, const std::string& source_id) const {
    auto section = part(key, op);
    if (!section) return std::unexpected(std::move(section).error());
    const json* entry = section->is_object() ? find(*section, source_id) : nullptr;
    if (entry == nullptr) return core::LogResult{};
    return log_result_from(*entry);
  }

  // section[store][key], when both are there.
  static std::optional<json> in_store(const json& section, const std::string& store, const std::string& key) {
    // Returns a copy, not a pointer as `find` does, so the result may outlive the section. A wrong
    // shape at either level reads as absent.
    if (!section.is_object()) return std::nullopt;
    auto s = section.find(store);
    if (s == section.end() || !s->is_object()) return std::nullopt;
    auto e = s->find(key);
    if (e == s->end()) return std::nullopt;
    return *e;
  }

  // "delays": {"<operation>": {"<store id>": milliseconds}}; 0 when none is set.
  int delay_ms(const char* op, const std::string& store) const {
    auto whole = load_fixture(file_);
    // Every failure in here means no delay. Nothing is lost by that, because the caller reads the
    // file again through `part`, which reports the problem.
    if (!whole) return 0;
    auto mine = whole->find(std::string(core::key_text(kind_)));
    if (mine == whole->end() || !mine->is_object()) return 0;
    auto delays = mine->find("delays");
    if (delays == mine->end() || !delays->is_object()) return 0;
    auto ms = in_store(*delays, op, store);
    // Held between 0 and 30 seconds, so a typing slip cannot stall a run for long: 250 stays 250,
    // -5 becomes 0 and 45000 becomes 30000. A fractional number counts as unset.
    return ms && ms->is_number_integer() ? std::clamp(ms->get<int>(), 0, 30'000) : 0;
  }

  // The provider's member `key`, or the fixture's error for the operation `op` (default: key).
  // An absent member reads as an empty list, or as an empty object for the keyed ones.
  Result<json> part(const char* key, const char* op = nullptr) const {
    // The order of checks sets which answer wins: an unreadable file, then a missing provider
    // entry, then a configured error, then the member itself, and last the empty default. An error
    // entry therefore hides data that is also present.
    auto whole = load_fixture(file_);
    if (!whole) return std::unexpected(std::move(whole).error());
    auto mine = whole->find(std::string(core::key_text(kind_)));
    // A provider registered at startup can reach this when its entry is taken out of the file
    // later; its calls then fail, but it stays registered.
    if (mine == whole->end() || !mine->is_object())
      return std::unexpected(CoreError::other("fixture: no entry for " + std::string(core::key_text(kind_))));
    if (auto errors = mine->find("errors"); errors != mine->end() && errors->is_object()) {
      // A null entry counts as no error, so a test can switch an error off by setting it to null
      // as well as by removing it.
      if (auto e = errors->find(op ? op : key); e != errors->end() && !e->is_null())
        return std::unexpected(error_from_fixture(*e));
    }
    auto it = mine->find(key);
    if (it != mine->end()) return *it;
    // Members looked up by key default to an object and the rest to a list. A new keyed member
    // belongs here; a list member must stay out, because its converter rejects an object through
    // `need_list`.
    static constexpr std::string_view kKeyed[] = {"secrets", "versions", "values", "logResults", "tailResults",
                                                  "costRows", "actions", "actionOutcomes", "traces"};
    const bool keyed = std::find(std::begin(kKeyed), std::end(kKeyed), std::string_view(key)) != std::end(kKeyed);
    return keyed ? json::object() : json::array();
  }

  core::ProviderKind kind_;
  std::filesystem::path file_;
  std::vector<core::Capability> caps_;
};

}  // namespace

Result<json> load_fixture(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(CoreError::other("fixture: cannot read " + file.string()));
  std::stringstream buffer;
  buffer << in.rdbuf();
  // With exceptions off, bad input comes back as a discarded value, which the next check turns
  // into an ordinary error. An empty file, or one caught half written, takes the same path.
  json j = json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected(CoreError::other("fixture: " + file.string() + " is not a JSON object"));
  return j;
}

CoreError error_from_fixture(const json& error) {
  // An entry that is not an object, like an unknown kind, ends up as `other`, so this function
  // always produces an error and cannot fail itself.
  const std::string kind = error.is_object() ? text(error, "kind") : "";
  const std::string t = error.is_object() ? text(error, "text") : "";
  if (kind == "auth") return CoreError::auth(t);
  if (kind == "forbidden") return CoreError::forbidden(t);
  if (kind == "not_found") return CoreError::not_found(t);
  if (kind == "request") return CoreError::request(t);
  if (kind == "network") return CoreError::network(t);
  if (kind == "cache") return CoreError::cache(core::DbError{1, t});
  return CoreError::other(t);
}

// Missing texts become empty strings, while `tenantId` keeps the difference between absent and
// empty.
Result<std::vector<core::Account>> accounts_from(core::ProviderKind kind, const json& list) {
  if (auto ok = need_list(list, "accounts"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::Account> out;
  for (const auto& a : list)
    out.push_back({kind, text(a, "id"), text(a, "name"), opt_text(a, "tenantId"), flag(a, "isDefault", false)});
  return out;
}

Result<std::vector<core::Resource>> resources_from(core::ProviderKind kind, const json& list) {
  if (auto ok = need_list(list, "resources"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::Resource> out;
  for (const auto& r : list) {
    // The last field receives the whole fixture entry, so keys that are not read here still travel
    // with the resource.
    core::Resource res{kind,
                       text(r, "id"),
                       text(r, "name"),
                       text(r, "nativeType"),
                       text(r, "category"),
                       text(r, "accountId"),
                       opt_text(r, "group"),
                       opt_text(r, "region"),
                       tags(r),
                       core::JsonText(r)};
    out.push_back(std::move(res));
  }
  return out;
}

Result<std::vector<core::SecretStore>> stores_from(core::ProviderKind kind, const json& list) {
  if (auto ok = need_list(list, "stores"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::SecretStore> out;
  // The last two fields are fixed here and cannot be set from the fixture.
  for (const auto& s : list)
    out.push_back({kind, text(s, "id"), text(s, "name"), text(s, "endpoint"), text(s, "accountId"), 0, std::nullopt});
  return out;
}

Result<std::vector<core::Secret>> secrets_from(const std::string& store_id, const json& list) {
  if (auto ok = need_list(list, "secrets"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::Secret> out;
  // The store's id comes from the key the list was found under, not from the entry. A secret that
  // says nothing else is enabled and not managed.
  for (const auto& s : list)
    out.push_back({store_id, text(s, "name"), flag(s, "enabled", true), opt_text(s, "contentType"),
                   opt_time(s, "created"), opt_time(s, "updated"), opt_time(s, "expires"), opt_time(s, "notBefore"),
                   flag(s, "managed", false), tags(s)});
  return out;
}

Result<std::vector<core::SecretVersion>> versions_from(const json& list) {
  if (auto ok = need_list(list, "versions"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::SecretVersion> out;
  for (const auto& v : list)
    out.push_back({text(v, "version"), flag(v, "enabled", true), opt_time(v, "created"), opt_time(v, "updated"), opt_time(v, "expires")});
  return out;
}

Result<std::vector<core::LogSource>> log_sources_from(core::ProviderKind kind, const json& list) {
  if (auto ok = need_list(list, "logSources"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::LogSource> out;
  // The default time column applies when the key is absent or not a string; an empty string in the
  // fixture is kept as it is.
  for (const auto& s : list)
    out.push_back({kind, text(s, "id"), text(s, "name"), text(s, "kind"), text(s, "accountId"), opt_text(s, "group"),
                   opt_text(s, "region"), opt_text(s, "timeColumn").value_or("TimeGenerated")});
  return out;
}

// Columns and rows are each optional, so `{"warning": "..."}` alone is a valid result with a
// warning and no data.
Result<core::LogResult> log_result_from(const json& result) {
  if (!result.is_object()) return std::unexpected(CoreError::other("fixture: a log result is not an object"));
  core::LogResult out;
  if (auto c = result.find("columns"); c != result.end()) {
    if (auto ok = need_list(*c, "columns"); !ok) return std::unexpected(std::move(ok).error());
    for (const auto& col : *c) out.columns.push_back({text(col, "name"), text(col, "type")});
  }
  if (auto r = result.find("rows"); r != result.end()) {
    if (!r->is_array()) return std::unexpected(CoreError::other("fixture: rows is not a list"));
    for (const auto& row : *r) {
      if (!row.is_array()) return std::unexpected(CoreError::other("fixture: a row is not a list"));
      // Cells are passed on as JSON, so numbers, nulls and nested values keep their types.
      out.rows.push_back(row);
    }
  }
  out.warning = opt_text(result, "warning");
  return out;
}

Result<std::vector<core::CostRow>> cost_rows_from(const json& list) {
  if (auto ok = need_list(list, "costRows"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::CostRow> out;
  for (const auto& r : list) {
    // The one required field of a row: a default of 0 would look like a genuine amount and hide
    // the mistake in the fixture.
    const auto cost = opt_number(r, "cost");
    if (!cost) return std::unexpected(CoreError::other("fixture: a cost row has no number `cost`"));
    out.push_back({text(r, "date"), text(r, "key"), text(r, "currency"), *cost});
  }
  return out;
}

Result<std::vector<core::ActionSpec>> action_specs_from(const json& list) {
  if (auto ok = need_list(list, "actions"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::ActionSpec> out;
  for (const auto& a : list) {
    // An action starts as `Safe`, and leaving `risk` out keeps it so. An unknown word is refused
    // below, so a misspelt "disruptive" cannot pass as a safe action.
    core::ActionSpec spec{text(a, "id"), text(a, "title"), text(a, "description"), core::ActionRisk::Safe, std::nullopt};
    const std::string risk = text(a, "risk");
    if (risk == "disruptive") spec.risk = core::ActionRisk::Disruptive;
    else if (risk == "reveal") spec.risk = core::ActionRisk::Reveal;
    else if (!risk.empty() && risk != "safe") return std::unexpected(CoreError::other("fixture: unknown risk " + risk));
    // A `count` that is not an object is treated as no count at all. Once it is one, both bounds
    // must be whole numbers that fit 32 bits, while `current` may be missing.
    if (auto c = a.find("count"); c != a.end() && c->is_object()) {
      const auto min = opt_u32(*c, "min");
      const auto max = opt_u32(*c, "max");
      if (!min || !max) return std::unexpected(CoreError::other("fixture: a count needs whole numbers min and max"));
      spec.count = core::CountSpec{text(*c, "label"), *min, *max, opt_u32(*c, "current")};
    }
    out.push_back(std::move(spec));
  }
  return out;
}

Result<core::ActionOutcome> outcome_from(const json& entry, std::optional<std::uint32_t> count) {
  if (!entry.is_object()) return std::unexpected(CoreError::other("fixture: an outcome is not an object"));
  // The mere presence of "error" decides, before any message is read. Even a null there gives an
  // error, of the kind `other` with empty text, unlike in the "errors" section.
  if (auto e = entry.find("error"); e != entry.end()) return std::unexpected(error_from_fixture(*e));
  core::ActionOutcome out;
  out.message = with_count(text(entry, "message"), count);
  // An absent detail stays unset rather than becoming an empty text. The secret below is passed on
  // as written, without replacing "{count}".
  if (auto d = opt_text(entry, "detail")) out.detail = with_count(*d, count);
  out.secret = opt_text(entry, "secret");
  return out;
}

Result<core::TraceItem> trace_item_from(const json& i) {
  if (!i.is_object()) return std::unexpected(CoreError::other("fixture: a trace item is not an object"));
  core::TraceItem out;
  if (auto k = opt_text(i, "kind")) {
    using K = core::TraceItemKind;
    // A kind that matches none of these leaves the default of `TraceItem` in place and raises no
    // error.
    for (K kind : {K::Request, K::Dependency, K::Log, K::Exception, K::Event})
      if (core::json_text(kind) == *k) out.kind = kind;
  }
  out.time_ms = opt_number(i, "timeMs").value_or(0.0);
  out.id = text(i, "id");
  out.parent_id = text(i, "parentId");
  out.name = text(i, "name");
  out.duration_ms = opt_number(i, "durationMs").value_or(0.0);
  // Set only from a real boolean, so an item that says nothing about success keeps the type's own
  // default instead of being marked as failed. Severity below works the same way.
  if (auto it = i.find("success"); it != i.end() && it->is_boolean()) out.success = it->get<bool>();
  out.result_code = text(i, "resultCode");
  out.target = text(i, "target");
  out.dep_type = text(i, "depType");
  out.data = text(i, "data");
  out.service = text(i, "service");
  out.instance = text(i, "instance");
  // An item without a count stands for one occurrence, not zero.
  out.item_count = opt_number(i, "itemCount").value_or(1.0);
  out.message = text(i, "message");
  if (auto it = i.find("severity"); it != i.end() && it->is_number_integer()) out.severity = it->get<std::int64_t>();
  out.exception_type = text(i, "exceptionType");
  out.properties = text(i, "properties");
  out.source = text(i, "source");
  return out;
}

// Decides once which providers exist. A kind without an object in the file is left out without an
// error, so the map can be empty; adding that kind to the file later does not register it.
Result<std::map<core::ProviderKind, core::ProviderHandle>> fixture_registry(const std::filesystem::path& file) {
  auto whole = load_fixture(file);
  if (!whole) return std::unexpected(std::move(whole).error());
  std::map<core::ProviderKind, core::ProviderHandle> registry;
  for (auto kind : {core::ProviderKind::Azure, core::ProviderKind::Aws}) {
    auto it = whole->find(std::string(core::key_text(kind)));
    if (it == whole->end() || !it->is_object()) continue;
    std::vector<core::Capability> caps;
    if (auto c = it->find("capabilities"); c != it->end() && c->is_array()) {
      for (const auto& w : *c) {
        auto cap = w.is_string() ? capability_from(w.get<std::string>()) : std::nullopt;
        // A misspelt word stops the whole registry here, at startup, instead of leaving a
        // capability silently missing.
        if (!cap) return std::unexpected(CoreError::other("fixture: unknown capability in " + std::string(core::key_text(kind))));
        caps.push_back(*cap);
      }
    } else {
      // Applies when "capabilities" is absent or not a list. An explicit empty list is respected
      // and gives a provider that offers only its accounts.
      caps = {core::Capability::Inventory, core::Capability::Secrets};
    }
    registry.emplace(kind, std::make_shared<FixtureProvider>(kind, file, std::move(caps)));
  }
  return registry;
}

}  // namespace halvion::e2e
