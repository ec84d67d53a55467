/*
 * Asks Azure Cost Management for daily costs per subscription and turns the column-based answers
 * into core::CostRow values. query_costs checks the ids, groups them by tenant, gets a token per
 * tenant and posts the same body for each page of a subscription. An answer passes through
 * read_cost_page, which checks its shape, then resolve_cost_columns, which works out where date,
 * cost, key and currency sit, then cost_row_from. A misshapen page fails the whole query, while a
 * row without a usable date or cost is left out.
 */
#include "halvion/azure/cost.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "ascii.hpp"
#include "halvion/azure/provider.hpp"
#include "halvion/azure/url.hpp"

namespace halvion::azure {

namespace {

using json = nlohmann::json;
using Kind = core::CostGroupBy::Kind;

// Tag has no dimension name and gives an empty view; cost_query_body takes its TagKey branch for
// that kind and does not come here.
std::string_view dimension_of(Kind kind) {
  switch (kind) {
    case Kind::Service: return "ServiceName";
    case Kind::ResourceGroup: return "ResourceGroupName";
    case Kind::Resource: return "ResourceId";
    case Kind::ResourceType: return "ResourceType";
    case Kind::Account: return "SubscriptionId";
    case Kind::Tag: break;
  }
  return {};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string hyphenated(std::string_view yyyymmdd) {
  return fmt::format("{}-{}-{}", yyyymmdd.substr(0, 4), yyyymmdd.substr(4, 2), yyyymmdd.substr(6, 2));
}

bool eight_digits(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// The integer 20240105 and the string "20240105" both give "2024-01-05". A longer string such as
// "2024-01-05T00:00:00" is cut to its first ten bytes.
std::optional<std::string> usage_date(const json& v) {
  if (v.is_number_integer()) {  // signed or unsigned, never written with a fraction or exponent
    // Negative values must go before the length test, because the minus sign counts as a character
    // there: -2024010 also prints as eight.
    if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return std::nullopt;
    std::string digits =
        v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
    if (digits.size() != 8) return std::nullopt;
    return hyphenated(digits);
  }
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (eight_digits(s)) return hyphenated(s);
  // The first ten bytes, unless they would cut a character in two.
  if (s.size() < 10) return std::nullopt;
  // UTF-8 continuation bytes have the form 10xxxxxx, so such a byte at index 10 means its
  // character began inside the first ten.
  if (s.size() > 10 && (static_cast<unsigned char>(s[10]) & 0xC0) == 0x80) return std::nullopt;
  return s.substr(0, 10);
}

// Gives nullptr for an unresolved column as well as for a row shorter than the column list, so
// cost_row_from can treat both as a missing value. The pointer refers into row and lives no longer
// than it.
const json* cell(const json& row, const std::optional<std::size_t>& pos) {
  if (!pos || !row.is_array() || *pos >= row.size()) return nullptr;
  return &row[*pos];
}

// The caller passes lowered already in lower case, since just the column name is folded here. With
// duplicate names the leftmost column wins.
std::optional<std::size_t> find_named(const std::vector<CostColumn>& columns, std::string_view lowered) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (ascii_lower(columns[i].name) == lowered) return i;
  return std::nullopt;
}

std::expected<CostColumn, std::string> read_column(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected an object as a column"));
  CostColumn c;
  auto name = v.find("name");
  if (name == v.end() || name->is_null()) return std::unexpected(std::string("missing field `name`"));
  if (!name->is_string()) return std::unexpected(std::string("invalid type: expected a string at `name`"));
  c.name = name->get<std::string>();
  if (auto type = v.find("type"); type != v.end()) {
    if (!type->is_string()) return std::unexpected(std::string("invalid type: expected a string at `type`"));
    c.type = type->get<std::string>();
  }
  return c;
}

}  // namespace

// Restricts an id to ASCII letters, digits and hyphens because query_costs puts it unescaped into
// the request path, where a slash or question mark would change what is addressed.
core::Result<void> check_subscription_id(std::string_view id) {
  bool good = !id.empty();
  for (char c : id) good = good && (is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-');
  if (!good) return std::unexpected(core::CoreError::other(fmt::format("not a subscription id: {}", id)));
  return {};
}

std::string_view default_cost_key(const core::CostGroupBy& group_by) {
  return group_by.kind == Kind::Tag ? "(untagged)" : "(none)";
}

// from and to are plain dates, since the time of day is appended to them. Both days are included:
// 2024-01-05 for both asks for that one day up to its last second.
json cost_query_body(const core::CostGroupBy& group_by, std::string_view from, std::string_view to) {
  json grouping = group_by.kind == Kind::Tag ? json{{"type", "TagKey"}, {"name", group_by.key}}
                                             : json{{"type", "Dimension"}, {"name", dimension_of(group_by.kind)}};
  return json{
      {"type", "ActualCost"},
      {"timeframe", "Custom"},
      {"timePeriod", {{"from", std::string(from) + "T00:00:00Z"}, {"to", std::string(to) + "T23:59:59Z"}}},
      {"dataset",
       {{"granularity", "Daily"},
        {"aggregation", {{"totalCost", {{"name", "Cost"}, {"function", "Sum"}}}}},
        {"grouping", json::array({std::move(grouping)})}}},
  };
}

// Takes the document by value so that the rows can be moved out rather than copied. Absent rows
// mean an empty page, and an absent or null nextLink means no further page. Rows are checked to be
// arrays here, but their cells are left to cost_row_from.
std::expected<CostPage, std::string> read_cost_page(json doc) {
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  auto props = doc.find("properties");
  if (props == doc.end() || props->is_null()) return std::unexpected(std::string("missing field `properties`"));
  if (!props->is_object()) return std::unexpected(std::string("invalid type: expected an object at `properties`"));
  CostPage page;
  auto columns = props->find("columns");
  if (columns == props->end() || columns->is_null()) return std::unexpected(std::string("missing field `columns`"));
  if (!columns->is_array()) return std::unexpected(std::string("invalid type: expected an array at `columns`"));
  for (const auto& c : *columns) {
    auto column = read_column(c);
    if (!column) return std::unexpected(column.error());
    page.columns.push_back(std::move(*column));
  }
  if (auto rows = props->find("rows"); rows != props->end()) {
    if (!rows->is_array()) return std::unexpected(std::string("invalid type: expected an array at `rows`"));
    for (const auto& row : *rows)
      if (!row.is_array()) return std::unexpected(std::string("invalid type: expected an array as a row"));
    page.rows = std::move(rows->get_ref<json::array_t&>());
  }
  if (auto next = props->find("nextLink"); next != props->end() && !next->is_null()) {
    if (!next->is_string()) return std::unexpected(std::string("invalid type: expected a string at `nextLink`"));
    page.next_link = next->get<std::string>();
  }
  return page;
}

// Looks for names first and falls back on elimination. For Cost, UsageDate, ServiceName, Currency
// it finds cost 0, date 1 and currency 3, and the key is then 2, the first column not taken. The
// order matters: the cost fallback needs the date column, and the key fallback needs the other
// three.
CostColumns resolve_cost_columns(const std::vector<CostColumn>& columns) {
  CostColumns c;
  c.date = find_named(columns, "usagedate");
  c.currency = find_named(columns, "currency");
  // Tried in this order, so a table with both Cost and PreTaxCost uses Cost wherever the two
  // stand.
  for (std::string_view candidate : {"cost", "pretaxcost", "totalcost"}) {
    c.cost = find_named(columns, candidate);
    if (c.cost) break;
  }
  // The date column may be numeric too and is passed over, or the day could be read as an amount.
  // An unresolved date compares unequal to every index and so excludes nothing.
  if (!c.cost)
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (ascii_lower(columns[i].type) == "number" && c.date != i) {
        c.cost = i;
        break;
      }
  c.key = find_named(columns, "tagvalue");
  if (!c.key)
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (c.date != i && c.currency != i && c.cost != i && ascii_lower(columns[i].name) != "tagkey") {
        c.key = i;
        break;
      }
  return c;
}

// A cost that is absent or not a number, or a date that usage_date refuses, drops the row. A
// missing key or currency does not: the key becomes default_key and the currency keeps its CostRow
// default.
std::optional<core::CostRow> cost_row_from(const json& row, const CostColumns& columns, std::string_view default_key) {
  const json* date = cell(row, columns.date);
  const json* cost = cell(row, columns.cost);
  if (date == nullptr || cost == nullptr || !cost->is_number()) return std::nullopt;
  auto day = usage_date(*date);
  if (!day) return std::nullopt;
  core::CostRow out;
  out.date = std::move(*day);
  out.cost = cost->get<double>();
  const json* key = cell(row, columns.key);
  out.key = key != nullptr && key->is_string() && !key->get_ref<const std::string&>().empty() ? key->get<std::string>()
                                                                                             : std::string(default_key);
  const json* currency = cell(row, columns.currency);
  if (currency != nullptr && currency->is_string()) out.currency = currency->get<std::string>();
  return out;
}

// Works through tenants, subscriptions and pages one after another. The first error ends the call,
// and rows gathered until then are not returned.
asio::awaitable<core::Result<std::vector<core::CostRow>>> AzureProvider::query_costs(std::vector<std::string> account_ids,
                                                                                     core::CostGroupBy group_by,
                                                                                     std::string from, std::string to) {
  // Keeps the provider alive while the coroutine is suspended, even if the caller lets go of it.
  auto self = shared_from_this();
  for (const auto& id : account_ids)
    if (auto ok = check_subscription_id(id); !ok) co_return std::unexpected(std::move(ok).error());
  auto groups = co_await group_by_tenant(std::move(account_ids));
  if (!groups) co_return std::unexpected(std::move(groups).error());

  const std::string default_key(default_cost_key(group_by));
  const auto endpoint = url_origin(settings_.resource_manager_endpoint);
  std::vector<core::CostRow> rows;
  for (auto& group : *groups) {
    auto token = co_await access_token(settings_.resource_manager_audience, group.tenant_id);
    if (!token) co_return std::unexpected(std::move(token).error());
    for (const auto& subscription : group.subscription_ids) {
      // Built once per subscription and copied into each page request. The replace handler matters
      // for a tag key with invalid UTF-8, on which dump would otherwise throw.
      const std::string body =
          cost_query_body(group_by, from, to).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::string url = fmt::format("{}/subscriptions/{}/providers/Microsoft.CostManagement/query?{}",
                                    settings_.resource_manager_endpoint, subscription, kCostApi);
      // On reaching kCostPageLimit the loop stops, and the rows read so far stay in the result.
      for (int request = 0; request < kCostPageLimit; ++request) {
        platform::HttpRequest post;
        post.method = "POST";
        post.url = std::move(url);
        post.headers.emplace_back("content-type", "application/json");
        post.body = body;
        auto page = co_await send_json_as<CostPage>(std::move(post), *token, read_cost_page);
        if (!page) co_return std::unexpected(std::move(page).error());
        // Resolved anew for each page, since each brings its own column list. A page with no date
        // or cost column adds no rows, yet its next link is still followed.
        const CostColumns columns = resolve_cost_columns(page->columns);
        if (columns.date && columns.cost)
          for (const auto& row : page->rows)
            if (auto r = cost_row_from(row, columns, default_key)) rows.push_back(std::move(*r));
        if (!page->next_link || page->next_link->empty() || request + 1 == kCostPageLimit) break;
        // The token goes only where the first page went.
        if (!endpoint || url_origin(*page->next_link) != endpoint)
          co_return std::unexpected(
              core::CoreError::request("bad response: the next page is not on the Resource Manager endpoint"));
        // The old url was moved into the last request, so it must be refilled before the loop goes
        // round.
        url = std::move(*page->next_link);
      }
    }
  }
  co_return rows;
}

}  // namespace halvion::azure
