// The estimates the chooser in search_plan.cpp goes by: a sample of the table, what each sampled
// row does with the search's conditions, and the cost of each plan from them.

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

namespace halvion::core::search_parts {

constexpr int kSampleRows = 64;

std::string folded(const TrigramFolder* folder, std::string_view text) {
  if (folder == nullptr || std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(text);
  }
  auto f = folder->fold(text);
  return f ? std::move(*f) : ascii_lower(text);
}

Result<Estimates> sample(Db& db, const Search& s, const TrigramFolder* folder) {
  Estimates e;
  const std::string t(s.table->alias);
  const auto lo = HALVION_TRY(scalar(db, fmt::format("SELECT min(rowid) FROM {}", s.table->from)));
  const auto hi = HALVION_TRY(scalar(db, fmt::format("SELECT max(rowid) FROM {}", s.table->from)));
  if (hi < lo || (lo == 0 && hi == 0)) return e;
  e.lo = lo;
  e.hi = hi;
  Statement stmt = HALVION_TRY(db.prepare(s.table->sample_sql));
  const double span = static_cast<double>(hi) - static_cast<double>(lo) + 1;
  double gaps = 0;
  for (int i = 0; i < kSampleRows; ++i) {
    const auto at = lo + static_cast<std::int64_t>(span * (i + 0.5) / kSampleRows);
    HALVION_TRY(stmt.reset());
    HALVION_TRY(stmt.bind_int(1, at));
    if (!HALVION_TRY(stmt.step())) continue;
    SampleRow row = s.read_sample(stmt);
    // Words are found as the full-text index finds them, non-ASCII case folded too.
    for (auto& t : row.texts) t = folded(folder, t);
    gaps += static_cast<double>(row.rowid - at);
    e.sample.push_back(std::move(row));
  }
  // Rowids run from lo to hi with holes; the mean distance from a step to the next row says how
  // many there are.
  if (!e.sample.empty()) e.rows = span / (1 + gaps / static_cast<double>(e.sample.size()));
  return e;
}

bool found(const SampleRow& r, const std::string& word_lower) {
  return std::any_of(r.texts.begin(), r.texts.end(),
                     [&](const std::string& t) { return t.find(word_lower) != std::string::npos; });
}


std::vector<RowFacts> facts_of(const Search& s, const Estimates& e, const TrigramFolder* folder) {
  std::vector<std::string> shorts, longs;
  for (const auto& w : s.short_words) shorts.push_back(ascii_lower(w));
  std::vector<std::vector<std::string>> tris;
  for (const auto& w : s.words) {
    longs.push_back(folded(folder, w.text));
    std::vector<std::string> t;
    for (const auto& g : w.trigrams) t.push_back(folded(folder, g));
    tris.push_back(std::move(t));
  }
  std::vector<RowFacts> out;
  for (const auto& r : e.sample) {
    RowFacts f;
    f.filters = s.filters_hold(r);
    f.shorts = std::all_of(shorts.begin(), shorts.end(), [&](const auto& w) { return r.name.find(w) != std::string::npos; });
    f.words = std::all_of(longs.begin(), longs.end(), [&](const auto& w) { return found(r, w); });
    f.words_in_name = std::all_of(longs.begin(), longs.end(),
                                  [&](const auto& w) { return r.texts[0].find(w) != std::string::npos; });
    for (const auto& t : tris) {
      std::vector<bool> has;
      for (const auto& g : t) has.push_back(found(r, g));
      f.trigram.push_back(std::move(has));
    }
    out.push_back(std::move(f));
  }
  return out;
}

// A share from the sample, nudged off 0 and 1: a sample of 64 cannot tell 0 from rare.
double share(double hits, double of) { return (hits + 0.5) / (of + 1); }

// Rough costs in microseconds, from measurements of the plans' parts on a 1M-row cache.
struct Costs {
  double step = 0.08;     // one index entry walked
  double posting = 0.07;  // one rowid read from the full-text index into a set
  double candidate = 0.02;
  double in_index_test = 0.3;  // the word test on columns an index holds
  double short_test = 0.15;    // a short word looked for in an index entry's name
  double fetch = 2;            // reading a row and testing it; grows with the table
  explicit Costs(double rows) { fetch = 1 + 2 * std::min(1.0, rows / 1e6); }
};

bool in_sets(const RowFacts& f, const WordSets& sets) {
  if (sets.short_names) return f.shorts;
  return std::all_of(sets.picks.begin(), sets.picks.end(),
                     [&](const auto& p) { return f.trigram[p.first][p.second]; });
}

WordSets probe_picks(const Search& s, const std::vector<RowFacts>& facts) {
  WordSets picks;
  for (std::size_t w = 0; w < s.words.size(); ++w) {
    std::vector<double> hits(s.words[w].trigrams.size(), 0);
    for (const auto& f : facts) {
      for (std::size_t g = 0; g < hits.size(); ++g) hits[g] += f.trigram[w][g] ? 1 : 0;
    }
    const auto best = static_cast<std::size_t>(std::min_element(hits.begin(), hits.end()) - hits.begin());
    const double of = static_cast<double>(facts.size());
    picks.picks.emplace_back(w, best);
    picks.shares.push_back(share(hits[best], of));
    if (hits[best] == 0) {
      // The last unseen one: the furthest from the first in the word.
      for (std::size_t g = hits.size(); g-- > best + 1;) {
        if (hits[g] == 0) {
          picks.picks.emplace_back(w, g);
          picks.shares.push_back(share(0, of));
          break;
        }
      }
    }
  }
  return picks;
}

std::vector<Candidate> candidates(const Search& s, const Estimates& e, const std::vector<RowFacts>& facts, bool memo,
                                  const Probe* probe, const ShortProbe* shorts) {
  const Costs c(e.rows);
  const double n = e.rows;
  const double k = static_cast<double>(s.limit);
  const double sampled = static_cast<double>(facts.size());

  // Each word's least-held trigram, and the two choices of sets: the rarest word's alone, and
  // every word's.
  WordSets rarest, every;
  double rarest_share = 2;
  double sets_cost_rarest = 0, sets_cost_every = 0;
  for (std::size_t w = 0; w < s.words.size(); ++w) {
    std::size_t best = 0;
    double best_hits = std::numeric_limits<double>::max();
    for (std::size_t g = 0; g < s.words[w].trigrams.size(); ++g) {
      double hits = 0;
      for (const auto& f : facts) hits += f.trigram[w][g] ? 1 : 0;
      if (hits < best_hits) best_hits = hits, best = g;
    }
    const double sh = share(best_hits, sampled);
    every.picks.emplace_back(w, best);
    every.shares.push_back(sh);
    // A common set kept from an earlier search costs a pass over its bits.
    const bool kept = s.common != nullptr && s.common->find(s.words[w].trigrams[best]) != nullptr;
    const double cost = kept ? n / 64 * c.candidate : n * sh * c.posting;
    sets_cost_every += cost;
    if (sh < rarest_share) {
      rarest_share = sh;
      rarest.picks = {{w, best}};
      rarest.shares = {sh};
      sets_cost_rarest = cost;
    }
  }

  // The probe's rows, when it read them all: every row of the answer is one of them.
  const bool exact = probe != nullptr && probe->complete;
  const double exact_rows = exact ? static_cast<double>(probe->rows.size()) : 0;
  // A probe that stopped at its bound read the rows of its set up to some rowid: the share of the
  // rowids it went through tells how many the whole set holds.
  double probed_rows = exact_rows;
  if (probe != nullptr && !probe->complete && e.hi > e.lo) {
    const double through = static_cast<double>(probe->last - e.lo + 1) / static_cast<double>(e.hi - e.lo + 1);
    probed_rows = std::min(n, static_cast<double>(probe->rows.size()) / std::max(through, 1e-6));
  }

  // Where the sample holds only a few rows that meet every condition at once, their count says
  // little (a filter that keeps one row in fifty and a word in one row in twenty meet in none of
  // 64); the conditions are then taken as independent, each share from the whole sample.
  constexpr double kFewRows = 4;
  double all_shorts = 0, all_words = 0;
  for (const auto& f : facts) {
    all_shorts += f.shorts ? 1 : 0;
    all_words += f.words ? 1 : 0;
  }
  double p_shorts = share(all_shorts, sampled);
  const double p_words = share(all_words, sampled);
  // The short probe counted the names that hold the short words, all of them or those in the part
  // of the order it went through.
  const double short_names = shorts != nullptr ? static_cast<double>(shorts->places.size()) : 0;
  if (shorts != nullptr && shorts->names > 0) {
    const double through = shorts->complete ? shorts->names : std::max(1.0, static_cast<double>(shorts->next));
    p_shorts = std::max(short_names, 0.5) / through;
  }
  const bool shorts_exact = shorts != nullptr && shorts->complete;
  auto in_set_share = [&](const WordSets* sets) {
    if (sets == nullptr) return 1.0;
    if (sets->short_names) return p_shorts;
    double in = 0;
    for (const auto& f : facts) in += in_sets(f, *sets) ? 1 : 0;
    return share(in, sampled);
  };

  // No more of a range qualifies than the probes found rows (half a row when none: a walk then
  // takes its whole range).
  auto counted = [&](double p_all, double range_rows) {
    if (exact) {
      p_all = std::min(p_all, std::max(exact_rows, 0.5) / std::max(range_rows, 1.0));
    } else if (probe != nullptr) {
      p_all = std::min(p_all, probed_rows / std::max(n, 1.0));
    }
    if (shorts_exact) p_all = std::min(p_all, std::max(short_names, 0.5) / std::max(range_rows, 1.0));
    return p_all;
  };
  // Rows that qualify may sit late in an order; half as many again as the even spread.
  auto walked_of = [&](double p_all, double range_rows, bool unordered) {
    const double walked = k / p_all;
    return walked < range_rows && !unordered ? std::min(range_rows, 1.5 * walked) : range_rows;
  };

  std::vector<Candidate> out;
  auto add_walk = [&](const WalkIndex& walk, const WordSets* sets, double sets_cost) {
    double in_range = 0, pass_index = 0, pass_all = 0, fetches = 0, tests = 0, range_filters = 0;
    for (std::size_t i = 0; i < facts.size(); ++i) {
      const RowFacts& f = facts[i];
      if (!walk.in_range(e.sample[i])) continue;
      ++in_range;
      range_filters += f.filters ? 1 : 0;
      const bool index_ok = (!walk.name_in_index || f.shorts) && (!walk.filters_in_index || f.filters) &&
                            (sets == nullptr || in_sets(f, *sets));
      if (!index_ok) continue;
      ++pass_index;
      const bool all = f.filters && f.shorts && f.words;
      if (all) ++pass_all;
      const bool rest_on_row = !walk.name_in_index || !walk.filters_in_index ||
                               (!s.words.empty() && !walk.words_in_index && !f.words_in_name);
      if (rest_on_row) ++fetches;
      if (!s.words.empty() && (walk.words_in_index || rest_on_row)) ++tests;
    }
    const double range_rows = n * share(in_range, sampled);
    const double p_filters = share(range_filters, in_range);
    double p_all = pass_all >= kFewRows ? share(pass_all, in_range) : p_filters * p_shorts * p_words;
    p_all = counted(p_all, range_rows);
    const double walked = walked_of(p_all, range_rows, walk.unordered);
    const double p_index = pass_index >= kFewRows ? share(pass_index, in_range)
                                                  : (walk.name_in_index ? p_shorts : 1) *
                                                        (walk.filters_in_index ? p_filters : 1) * in_set_share(sets);
    const double p_fetch = fetches >= kFewRows ? share(fetches, in_range) : p_index;
    Candidate cand;
    cand.plan = sets ? SearchPlan::WalkWordSets : SearchPlan::Walk;
    cand.walk = &walk;
    if (sets) cand.sets = *sets;
    // A short word tested in the index lower-cases the name for each entry (each that the short
    // words' rows hold, when they are the set).
    const double shorts_tested = sets != nullptr && sets->short_names ? p_shorts : 1;
    const double step =
        c.step + (walk.name_in_index ? static_cast<double>(s.short_words.size()) * c.short_test * shorts_tested : 0);
    cand.cost = sets_cost + walked * step + walked * p_fetch * c.fetch +
                (walk.words_in_index ? walked * p_index * c.in_index_test : 0);
    cand.checks = walked * share(tests, in_range);
    out.push_back(std::move(cand));
  };
  double all_filters = 0;
  for (const auto& f : facts) all_filters += f.filters ? 1 : 0;
  const double p_filters_all = share(all_filters, sampled);
  // The plans in name order read a row only where the memo's keys of it meet the filters.
  const bool keyed = memo && (!s.group_keys.empty() || !s.category_keys.empty() || s.disabled_only);
  const double p_keys = keyed ? p_filters_all : 1;
  auto add_sets = [&](const WordSets& sets, double sets_cost) {
    double in = 0, all = 0, in_words = 0;
    for (const auto& f : facts) {
      if (!in_sets(f, sets)) continue;
      ++in;
      if (f.shorts && f.words) ++in_words;
      if (f.filters && f.shorts && f.words) ++all;
    }
    // The share of the candidates that are rows of the answer.
    const double p_answer = all >= kFewRows ? share(all, in) : p_filters_all * share(in_words, in);
    const double cands = probe != nullptr && &sets == &probe->sets ? probed_rows : n * share(in, sampled);
    Candidate plain;
    plain.plan = SearchPlan::WordSets;
    plain.sets = sets;
    plain.cost = sets_cost + cands * c.fetch + cands * c.candidate * std::log2(cands + 2);
    plain.checks = cands;
    out.push_back(plain);
    if (s.order == Order::Name) {
      Candidate ranked;
      ranked.plan = SearchPlan::WordSetsRanked;
      ranked.sets = sets;
      const double checked = std::min(cands, k / p_answer);
      // Reading the name order costs a walk of the whole name index: with a memo it is paid once
      // per state of the file and shared by the searches after it, so it is not counted.
      const double places = memo ? 0 : n * c.step;
      // The plan walks the name order instead when the set is dense enough for that to cost less.
      const double through = std::min(n, 2 * k * n / std::max(cands * p_answer, 1.0));
      // Short words are decided on the memo's names too.
      const double p_read = p_keys * (s.short_words.empty() ? 1 : p_shorts);
      ranked.cost = sets_cost + std::min(cands * c.candidate, through * 0.003) + checked * p_read * c.fetch + places;
      ranked.checks = checked * p_read;
      out.push_back(ranked);
    }
  };

  // The rows of the short probe's names, for a walk to look each entry up in.
  WordSets short_set;
  short_set.short_names = true;
  if (shorts_exact) short_set.known = &shorts->rows;
  for (const auto& walk : s.walks) {
    add_walk(walk, nullptr, 0);
    if (shorts_exact) add_walk(walk, &short_set, 0);
    if (!s.words.empty()) {
      add_walk(walk, &rarest, sets_cost_rarest);
      if (s.words.size() > 1) add_walk(walk, &every, sets_cost_every);
      if (probe != nullptr) add_walk(walk, &probe->sets, exact ? 0 : probed_rows * c.posting);
    }
  }
  if (memo && s.order == Order::Expires) {
    // The memo's secrets in expiry order, walked in memory: its store and short words decided
    // there, a row read for each entry that passes them (and its set), the words tested on it.
    auto add_expiry_scan = [&](const WordSets* sets, double sets_cost) {
      double in_range = 0, range_filters = 0, passed = 0, pass_all = 0;
      for (std::size_t i = 0; i < facts.size(); ++i) {
        const SampleRow& r = e.sample[i];
        const RowFacts& f = facts[i];
        if (!r.expires || *r.expires < s.expires_from || *r.expires >= s.expires_to) continue;
        ++in_range;
        range_filters += f.filters ? 1 : 0;
        if (!f.filters || !f.shorts || (sets != nullptr && !in_sets(f, *sets))) continue;
        ++passed;
        pass_all += f.words ? 1 : 0;
      }
      const double range_rows = n * share(in_range, sampled);
      const double p_filters = share(range_filters, in_range);
      const double p_all =
          counted(pass_all >= kFewRows ? share(pass_all, in_range) : p_filters * p_shorts * p_words, range_rows);
      const double walked = walked_of(p_all, range_rows, false);
      const double p_pass = passed >= kFewRows ? share(passed, in_range) : p_filters * p_shorts * in_set_share(sets);
      Candidate scan;
      scan.plan = SearchPlan::ExpiryScan;
      if (sets != nullptr) scan.sets = *sets;
      scan.cost = sets_cost + walked * kNameScanStep * static_cast<double>(1 + s.short_words.size()) +
                  walked * p_pass * c.fetch;
      scan.checks = s.words.empty() ? 0 : walked * p_pass;
      out.push_back(std::move(scan));
    };
    add_expiry_scan(nullptr, 0);
    if (!s.words.empty()) {
      add_expiry_scan(&rarest, sets_cost_rarest);
      if (s.words.size() > 1) add_expiry_scan(&every, sets_cost_every);
      if (probe != nullptr) add_expiry_scan(&probe->sets, exact ? 0 : probed_rows * c.posting);
    }
  }
  if (!s.words.empty()) {
    add_sets(rarest, sets_cost_rarest);
    if (s.words.size() > 1) add_sets(every, sets_cost_every);
    if (probe != nullptr) add_sets(probe->sets, exact ? 0 : probed_rows * c.posting);
  }
  if (shorts_exact) {
    // The rows of the probe's names, each decided and the answer sorted: any order.
    Candidate known;
    known.plan = SearchPlan::WordSets;
    known.sets.known = &shorts->rows;
    known.cost = short_names * c.fetch + short_names * c.candidate * std::log2(short_names + 2);
    known.checks = s.words.empty() ? 0 : short_names;
    out.push_back(known);
  }
  if (memo && s.order == Order::Name && !s.short_words.empty()) {
    // Names in memory cost a few nanoseconds each to scan; a row is read for each that holds
    // the short words when anything else remains to decide.
    double held = 0, all = 0;
    for (const auto& f : facts) {
      if (!f.shorts) continue;
      ++held;
      if (f.filters && f.words) ++all;
    }
    const double p_all = all >= kFewRows ? share(all, sampled) : p_filters_all * p_shorts * p_words;
    const bool rest = !s.filters.text.empty() || !s.words.empty();
    Candidate scan;
    scan.plan = SearchPlan::NameScan;
    if (shorts_exact) {
      // The probe's names are all there are: only they are decided, up to the limit.
      const double p_rest = held >= kFewRows ? share(all, held) : p_filters_all * p_words;
      const double decided = std::min(short_names, k / std::max(p_rest, 1e-9));
      scan.cost = rest ? decided * p_keys * c.fetch : 0;
      scan.checks = s.words.empty() ? 0 : decided * p_keys;
    } else {
      double scanned = k / p_all;
      scanned = scanned < n ? std::min(n, 1.5 * scanned) : n;
      scan.cost = scanned * kNameScanStep + (rest ? scanned * p_shorts * p_keys * c.fetch : 0);
      scan.checks = s.words.empty() ? 0 : scanned * p_shorts * p_keys;
    }
    out.push_back(scan);
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
  return out;
}

}  // namespace halvion::core::search_parts
