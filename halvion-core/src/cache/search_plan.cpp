// The planned searches. Each answers exactly what its reference statement answers, by one of a
// few plans chosen from what the cache holds:
//
//   Walk            an index in the answer's order (the name, an account's or a store's names, the
//                   expiry, the update time) walked from its start; what the index holds (the name,
//                   the filter columns) is tested there, the rest on the row, and the walk stops at
//                   the limit. Cheap when many rows qualify, so that the limit comes soon.
//   WalkWordSets    the same, each entry first looked up in sets of rowids read from the full-text
//                   index for some of the words, so that rows without them are passed over in the
//                   index.
//   WordSets        the rows of those sets, each checked, then sorted: cheap when few rows hold the
//                   rarer words.
//   WordSetsRanked  the rows of those sets in name order, by each row's place in the name index
//                   (read once per committed state and kept in the connection's memo), checked
//                   one by one up to the limit: for words that many rows hold, where the rows that
//                   hold them may sit anywhere in the name order.
//   NameScan        the memo's names, in name order, scanned in memory for the short words (as
//                   instr() finds them); each name that has them is decided on its row.
//   ExpiryScan      in expiry order, the memo's secrets between the status's two expiries, walked
//                   in memory: the store and the short words decided there (and a set's bit), the
//                   rest on the rows that pass. An index walk tests each entry in SQL instead.
//
// A word's set comes from one of its trigrams (any row holding the word holds each of them), the
// one a sample of the table holds least; a row from a set is only a candidate, and every plan
// decides each row with the exact word test of text_match.hpp on the row's own columns. That
// test, the rowid sets and the sort orders rest on what the cache's writers keep: each row's text
// row shares its rowid and holds the same texts (the tags as tags_fts_text of the row's tags).
//
// The choice: 64 rows sampled at even rowid steps give the share of rows each filter, word and
// trigram keeps (non-ASCII text folded as the full-text index folds it; conditions that too few
// sampled rows meet together taken as independent). A sample cannot tell a word in one row from
// one in a few hundred, nor words that never meet from words that rarely do, so the full-text
// index is asked too: the rows holding each word's rarest trigram (two, for a word the sample
// never saw), all of them when they are at most 2048, else how far through the rowids those
// 2048 reached, which tells how many there are. Short words are counted the same way in the
// memo's names: up to 2048 where the sample sees them often or every walk's index holds the
// names, else up to a sixteenth of them; when that count is whole, its rows are a set too. Each
// plan's cost is estimated from these, and the cheapest runs. A plan that checks three times the
// rows estimated, and a few hundred more (the rows it wants sit late in its order, its sets hold
// far more than thought), stops and hands over to the next; the last runs to the end. Anything a
// plan cannot take (a word that is not UTF-8, a text the tokenizer will not fold) leaves the
// answer to the reference statement.
//
// What a committed state keeps (the memo, beside each table's name order): every row's name,
// account or store, category and enabled flag, by its place in the order, so that the plans in
// name order decide the filters and short words in memory and read only the rows that pass; and
// the sets of trigrams that many rows hold (a thirty-second of the sample), read whole the first
// time a search needs one and kept for the searches after it, so that a common word costs its
// posting list once per state rather than once per key typed; and the secrets' expiry order,
// read from the expiry index the first time a search in that order needs it. Rows are read a batch at a time
// through one statement joined to json_each, in the order the plan decides them.

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/search_parts.hpp"
#include "halvion/utf8/utf8.hpp"

namespace halvion::core {

std::string_view plan_name(SearchPlan plan) {
  switch (plan) {
    case SearchPlan::Reference: return "reference";
    case SearchPlan::Walk: return "walk";
    case SearchPlan::WalkWordSets: return "walk+word sets";
    case SearchPlan::WordSets: return "word sets";
    case SearchPlan::WordSetsRanked: return "word sets by name rank";
    case SearchPlan::NameScan: return "name scan";
    case SearchPlan::ExpiryScan: return "expiry scan";
  }
  return "?";
}

namespace {

using namespace search_parts;

std::string text_of(const Statement& row, int i) {
  auto v = row.column_text_view(i);
  return v ? std::string(*v) : std::string();
}

std::optional<std::int64_t> int_of(const Statement& row, int i) {
  if (row.column_type(i) != StorageClass::Integer) return std::nullopt;
  auto v = row.column_int(i);
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

bool holds(const std::vector<std::string>& set, const std::string& v) {
  return set.empty() || std::find(set.begin(), set.end(), v) != set.end();
}

// Splits the text as the reference does. False when a long word is not UTF-8: the tokenizer and
// the character count could then disagree on what the word is, and the reference decides.
bool split_words(std::string_view text, Search& s) {
  for (std::string& w : split_search_words(text)) {
    if (utf8::length(w) < 3) {
      s.short_words.push_back(std::move(w));
      continue;
    }
    if (!utf8::is_valid(w)) return false;
    Word word;
    std::vector<std::size_t> starts;
    for (std::size_t p = 0; p < w.size(); p += utf8::decode(w, p).size) starts.push_back(p);
    starts.push_back(w.size());
    for (std::size_t k = 0; k + 3 < starts.size(); ++k) {
      word.trigrams.push_back(w.substr(starts[k], starts[k + 3] - starts[k]));
    }
    word.text = std::move(w);
    s.words.push_back(std::move(word));
  }
  return true;
}

// Runs the cheapest plan that answers; none when the reference must.
template <class T>
Result<std::optional<std::vector<T>>> try_plans(Db& db, Search& s, const SearchOptions& options, Mapper<T> map) {
  HALVION_TRY(check_memo(db, options.memo));
  // A walk decides words on the rows alone; the full-text table must still be there, as the
  // reference statement needs it.
  if (!s.words.empty()) HALVION_TRY(db.prepare(fmt::format("SELECT rowid FROM {} LIMIT 0", s.table->fts)));
  // Folds the sample's non-ASCII texts as the full-text index does; without it they are compared
  // by their ASCII letters alone, which only makes the estimates rougher.
  auto folder = TrigramFolder::open(db.handle());
  const TrigramFolder* fold = folder ? folder->get() : nullptr;
  const Estimates est = s.limit > 0 ? HALVION_TRY(sample(db, s, fold)) : Estimates{};
  const auto facts = facts_of(s, est, fold);
  s.rows = est.rows;
  // The short word the fewest sampled names hold is the one a scan of the names looks for.
  std::size_t fewest = SIZE_MAX;
  for (std::size_t i = 0; i < s.short_words.size(); ++i) {
    const std::string w = ascii_lower(s.short_words[i]);
    const auto held = static_cast<std::size_t>(std::count_if(
        est.sample.begin(), est.sample.end(), [&](const SampleRow& r) { return r.name.find(w) != std::string::npos; }));
    if (held < fewest || (held == fewest && w.size() > s.short_words[s.rarest_short].size())) {
      fewest = held;
      s.rarest_short = i;
    }
  }
  const WordSets picks = probe_picks(s, facts);
  // A word whose every trigram many rows hold is read from sets kept for this state of the file.
  // They are kept beside the name order, which is read now if no search of this state has.
  if (options.memo != nullptr &&
      std::any_of(picks.shares.begin(), picks.shares.end(), [](double sh) { return sh >= kWideShare; })) {
    std::optional<NameOrder> unused;
    HALVION_TRY(name_order(db, s, options.memo, unused));
  }
  s.common = common_sets(s, options.memo);
  // The sample cannot tell a word in one row from one in a few hundred, nor words that never
  // meet from words that rarely do: the full-text index counts them when they are few.
  std::optional<Probe> probe;
  if (!s.words.empty() && s.limit > 0) {
    probe = HALVION_TRY(probe_words(db, s, picks));
    if (probe->complete) probe->sets.known = &probe->rows;
  }
  auto plans = candidates(s, est, facts, options.memo != nullptr, probe ? &*probe : nullptr, nullptr);
  // Short words are counted in the memo's names (read now if no search of this state has) when
  // the cheapest plan without that count costs more than a scan of every name would.
  std::optional<ShortProbe> shorts;
  if (options.memo != nullptr && !s.short_words.empty() && s.limit > 0 && !plans.empty() &&
      plans.front().cost > est.rows * kNameScanStep) {
    std::optional<NameOrder> unused;
    // A short word the sample sees more than once is in a few per cent of the names: the count
    // up to kProbeRows tells its share well enough, and a set of all its rows pays only where a
    // walk would read a row to look at a name (an index without the names).
    const bool names_held =
        std::all_of(s.walks.begin(), s.walks.end(), [](const WalkIndex& w) { return w.name_in_index; });
    const bool common = static_cast<double>(fewest) >= kShortProbeShare * static_cast<double>(est.sample.size()) ||
                        (names_held && fewest >= 2);
    shorts = probe_shorts(s, *HALVION_TRY(name_order(db, s, options.memo, unused)), common && fewest > 0);
    plans = candidates(s, est, facts, true, probe ? &*probe : nullptr, &*shorts);
  }
  if (options.force) {
    std::vector<Candidate> forced;
    for (const auto& c : plans) {
      if (c.plan == *options.force) forced.push_back(c);
    }
    if (!forced.empty()) plans = {forced.front()};
  }
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const Candidate& cand = plans[i];
    MatchWords words = match_words(s);
    // A plan may check three times the rows estimated, and a few hundred more, before it is
    // judged to have met rows the estimates did not foresee (a walk whose rows come late in its
    // order, sets that hold far more rows than sampled); it then hands over to the next. The
    // last plan runs to the end.
    if (i + 1 < plans.size()) words.budget = static_cast<std::size_t>(3 * cand.checks) + 256;
    Result<std::vector<T>> rows;
    bool refused = false;
    switch (cand.plan) {
      case SearchPlan::Walk:
      case SearchPlan::WalkWordSets: rows = run_walk<T>(db, s, cand, words, map); break;
      case SearchPlan::WordSets: rows = run_word_sets<T>(db, s, cand, words, map, refused); break;
      case SearchPlan::WordSetsRanked:
        rows = run_word_sets_ranked<T>(db, s, cand, words, map, options.memo, refused);
        break;
      case SearchPlan::NameScan:
        rows = run_name_scan<T>(db, s, words, map, options.memo, shorts ? &*shorts : nullptr);
        break;
      case SearchPlan::ExpiryScan: rows = run_expiry_scan<T>(db, s, cand, words, map, options.memo, refused); break;
      case SearchPlan::Reference: break;
    }
    // A plan that spent its budget or cannot take these rows hands over to the next.
    if (words.spent || (rows && refused)) continue;
    if (!rows || words.unfoldable || cand.plan == SearchPlan::Reference) break;
    if (options.used != nullptr) *options.used = cand.plan;
    return std::optional<std::vector<T>>(std::move(*rows));
  }
  return std::optional<std::vector<T>>();
}

// Every statement of a search reads one committed state, so that the memo's places fit the
// rows the sets and walks find.
template <class T>
Result<std::vector<T>> run_plans(Db& db, Search& s, const SearchOptions& options, Mapper<T> map,
                                 const std::function<Result<std::vector<T>>()>& reference) {
  std::optional<Transaction> tx;
  if (!db.in_transaction()) {
    auto begun = Transaction::begin(db);
    if (begun) tx.emplace(std::move(*begun));
  }
  if (db.in_transaction()) {
    Helpers helpers(options.helpers);
    s.helpers = &helpers;
    auto planned = try_plans<T>(db, s, options, map);
    s.helpers = nullptr;
    if (planned && *planned) return std::move(**planned);
  }
  if (options.used != nullptr) *options.used = SearchPlan::Reference;
  return reference();
}

// ---- the two tables ---------------------------------------------------------------------------------

SampleRow read_resource_sample(const Statement& row) {
  SampleRow r;
  r.rowid = int_of(row, 0).value_or(0);
  r.name = ascii_lower(text_of(row, 1));
  r.texts = {r.name, ascii_lower(text_of(row, 2)), ascii_lower(text_of(row, 3)), ascii_lower(text_of(row, 4)),
             ascii_lower(tags_fts_text(tags_from_json_text(text_of(row, 5))))};
  r.group_key = text_of(row, 6);
  r.category = text_of(row, 7);
  return r;
}

SampleRow read_secret_sample(const Statement& row) {
  SampleRow r;
  r.rowid = int_of(row, 0).value_or(0);
  r.name = ascii_lower(text_of(row, 1));
  r.texts = {r.name, ascii_lower(text_of(row, 2)), ascii_lower(tags_fts_text(tags_from_json_text(text_of(row, 3))))};
  r.group_key = text_of(row, 4);
  r.enabled = int_of(row, 5);
  r.expires = int_of(row, 6);
  r.updated = int_of(row, 7);
  return r;
}

}  // namespace

Result<std::vector<Resource>> search_resources(Db& db, const ResourceQuery& query, const SearchOptions& options) {
  auto reference = [&] { return search_resources_reference(db, query); };
  Search s;
  s.table = &kResources;
  if (options.force == SearchPlan::Reference || !split_words(query.text, s)) {
    if (options.used != nullptr) *options.used = SearchPlan::Reference;
    return reference();
  }
  std::vector<SqlParam> params;
  push_in_filter(s.filters.text, params, "r.account_id", query.account_ids);
  push_in_filter(s.filters.text, params, "r.category", query.categories);
  s.filters.add(params);
  s.order_sql = " ORDER BY lower(r.name)";
  s.order = Order::Name;
  s.limit = static_cast<std::int64_t>(query.limit.value_or(kResourceSearchDefaultLimit));
  const auto accounts = query.account_ids;
  const auto categories = query.categories;
  s.group_keys = accounts;
  s.category_keys = categories;
  s.filters_hold = [accounts, categories](const SampleRow& r) {
    return holds(accounts, r.group_key) && holds(categories, r.category);
  };
  s.read_sample = read_resource_sample;
  const bool filtered = !accounts.empty() || !categories.empty();
  if (!accounts.empty()) {
    s.walks.push_back({"resources_account_name", true, true, false,
                       [accounts](const SampleRow& r) { return holds(accounts, r.group_key); },
                       accounts.size() > 1, false, "r.account_id", accounts});
  } else if (!categories.empty()) {
    s.walks.push_back({"resources_category_name", true, true, false,
                       [categories](const SampleRow& r) { return holds(categories, r.category); },
                       categories.size() > 1, false, "r.category", categories});
  }
  s.walks.push_back({"resources_name_order", true, !filtered, false, [](const SampleRow&) { return true; }});
  return run_plans<Resource>(db, s, options, resource_from_row, reference);
}

Result<std::vector<Secret>> search_secrets(Db& db, const SecretQuery& query, const SearchOptions& options) {
  auto reference = [&] { return search_secrets_reference(db, query); };
  Search s;
  s.table = &kSecrets;
  if (options.force == SearchPlan::Reference || !split_words(query.text, s)) {
    if (options.used != nullptr) *options.used = SearchPlan::Reference;
    return reference();
  }
  std::vector<SqlParam> params;
  push_in_filter(s.filters.text, params, "s.store_id", query.store_ids);
  StatusClause status = secret_status_clause(query);
  s.filters.text += status.condition;
  params.insert(params.end(), status.params.begin(), status.params.end());
  s.filters.add(params);
  s.order_sql = status.order;
  s.limit = static_cast<std::int64_t>(query.limit.value_or(kSecretSearchDefaultLimit));
  s.read_sample = read_secret_sample;

  const auto stores = query.store_ids;
  s.group_keys = stores;
  s.disabled_only = query.status == SecretStatus::Disabled;
  const std::int64_t window = secret_window_seconds(query.days);
  const std::int64_t now = query.now;
  std::function<bool(const SampleRow&)> status_holds = [](const SampleRow&) { return true; };
  // The expiries a status keeps, the sample's test and the expiry scan's window alike.
  auto expires_within = [&s](std::int64_t from, std::int64_t to) {
    s.expires_from = from;
    s.expires_to = to;
    return [from, to](const SampleRow& r) { return r.expires && *r.expires >= from && *r.expires < to; };
  };
  switch (query.status) {
    case SecretStatus::All: break;
    case SecretStatus::Expiring: status_holds = expires_within(now, saturating_add(now, window)); break;
    case SecretStatus::Expired: status_holds = expires_within(std::numeric_limits<std::int64_t>::min(), now); break;
    case SecretStatus::Disabled: status_holds = [](const SampleRow& r) { return r.enabled && *r.enabled == 0; }; break;
    case SecretStatus::Recent:
      status_holds = [now, window](const SampleRow& r) { return r.updated && *r.updated >= saturating_sub(now, window); };
      break;
  }
  s.filters_hold = [stores, status_holds](const SampleRow& r) { return holds(stores, r.group_key) && status_holds(r); };
  auto in_stores = [stores](const SampleRow& r) { return holds(stores, r.group_key); };
  switch (query.status) {
    case SecretStatus::All:
    case SecretStatus::Disabled: {
      s.order = Order::Name;
      const bool disabled = query.status == SecretStatus::Disabled;
      if (!stores.empty()) s.walks.push_back({"secrets_store_name", true, !disabled, false, in_stores, stores.size() > 1, false,
                                             "s.store_id", stores});
      if (disabled) {
        s.walks.push_back({"secrets_disabled_name", true, stores.empty(), false, status_holds});
      } else {
        s.walks.push_back({"secrets_name_order", true, stores.empty(), false, [](const SampleRow&) { return true; }});
      }
      break;
    }
    case SecretStatus::Expiring:
    case SecretStatus::Expired:
      s.order = Order::Expires;
      s.walks.push_back({"secrets_expiry", true, true, true, status_holds});
      break;
    case SecretStatus::Recent:
      s.order = Order::UpdatedDesc;
      s.walks.push_back({"secrets_updated", false, true, false, status_holds});
      break;
  }
  if (s.order != Order::Name && !stores.empty()) {
    s.walks.push_back({"secrets_store_name", true, false, false, in_stores, false, true});
  }
  return run_plans<Secret>(db, s, options, secret_from_row, reference);
}

}  // namespace halvion::core
