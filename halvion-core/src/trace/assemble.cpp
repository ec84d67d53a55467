#include "halvion/core/trace/assemble.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "halvion/core/prefault.hpp"

namespace halvion::core {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A signed key whose integer order is the IEEE 754 total order of the double: -NaN, -inf, ...,
// -0, +0, ..., +inf, +NaN. Sorting on it keeps comparators well defined whatever the times hold.
std::int64_t order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// max(d, 0), with a NaN duration counting as 0.
double clamped(double d) { return d > 0 ? d : 0.0; }

bool is_span_kind(const TraceItem& item) {
  return (item.kind == TraceItemKind::Request || item.kind == TraceItemKind::Dependency) &&
         !item.id.empty();
}

// The five parts that make two log items the same. Held as a tuple rather than one joined text,
// so a '|' inside a message cannot make two different lines collide.
struct LogKey {
  int kind;
  std::uint64_t time;
  std::string_view parent_id, message, exception_type;
  bool operator==(const LogKey&) const = default;
};

struct LogKeyHash {
  std::size_t operator()(const LogKey& k) const noexcept {
    std::size_t h = std::hash<int>{}(k.kind);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::uint64_t>{}(k.time));
    mix(std::hash<std::string_view>{}(k.parent_id));
    mix(std::hash<std::string_view>{}(k.message));
    mix(std::hash<std::string_view>{}(k.exception_type));
    return h;
  }
};

// Values (positions) told apart by a key they stand for, in one flat table probed by hash: a
// large trace has tens of thousands of ids and log lines, and a node per entry would cost an
// allocation each. `same(v)` says whether the stored value v stands for the key looked for.
// Slots hold 32 bits of each: no trace held in memory comes near four billion items.
class FlatSet {
 public:
  explicit FlatSet(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  // The value already held for the key, or kNone after adding `value` for it.
  template <class Same>
  std::size_t insert(std::size_t hash, std::size_t value, Same same) {
    const auto h = static_cast<std::uint32_t>(hash);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.value == kEmpty) {
        slot = Slot{h, static_cast<std::uint32_t>(value)};
        return kNone;
      }
      if (slot.hash == h && same(slot.value)) return slot.value;
    }
  }

  // The value held for the key, or kNone.
  template <class Same>
  [[nodiscard]] std::size_t find(std::size_t hash, Same same) const {
    const auto h = static_cast<std::uint32_t>(hash);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.value == kEmpty) return kNone;
      if (slot.hash == h && same(slot.value)) return slot.value;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t value = kEmpty;
  };
  std::vector<Slot> slots_;  // at most half full, so every probe ends at an empty slot
  std::size_t mask_ = 0;
};

LogKey log_key(const TraceItem& item) {
  // Equal times give equal keys: -0 and +0 are one time, and every NaN is one "nan".
  double t = item.time_ms;
  if (t == 0) t = 0.0;
  if (std::isnan(t)) t = std::numeric_limits<double>::quiet_NaN();
  return LogKey{item.kind ? static_cast<int>(*item.kind) : -1, std::bit_cast<std::uint64_t>(t),
                item.parent_id, item.message, item.exception_type};
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A root request's parent id is the operation id itself or a hierarchical id under it.
bool expected_root_parent(std::string_view parent_id, std::string_view trace_id) {
  if (parent_id.empty() || ascii_iequals(parent_id, trace_id)) return true;
  while (!parent_id.empty() && parent_id.front() == '|') parent_id.remove_prefix(1);
  return parent_id.starts_with(trace_id);
}

void stable_sort_by_start(std::span<std::size_t> list, const std::vector<std::int64_t>& key) {
  std::stable_sort(list.begin(), list.end(),
                   [&key](std::size_t a, std::size_t b) { return key[a] < key[b]; });
}

// Time of [s, s + d] covered by the children, clipped to the span, overlaps counted once.
double child_time(std::size_t i, std::span<const SpanTiming> spans, std::span<const std::size_t> kids,
                  std::vector<std::pair<double, double>>& buf) {
  const double s = spans[i].time_ms;
  const double e = s + clamped(spans[i].duration_ms);
  buf.clear();
  for (std::size_t c : kids) {
    const double cs = spans[c].time_ms;
    const double ce = cs + clamped(spans[c].duration_ms);
    if (std::isnan(s) || std::isnan(e) || std::isnan(cs) || std::isnan(ce)) continue;
    const double lo = std::max(s, cs), hi = std::min(e, ce);
    if (lo < hi) buf.emplace_back(lo, hi);
  }
  if (buf.empty()) return 0;
  std::stable_sort(buf.begin(), buf.end(), [](const auto& a, const auto& b) {
    return order_key(a.first) < order_key(b.first);
  });
  double total = 0, lo = buf.front().first, hi = buf.front().second;
  for (std::size_t k = 1; k < buf.size(); ++k) {
    if (!(buf[k].first > hi)) {
      hi = std::max(hi, buf[k].second);
    } else {
      total += hi - lo;
      lo = buf[k].first;
      hi = buf[k].second;
    }
  }
  return total + (hi - lo);
}

}  // namespace

ChildLists ChildLists::from(const std::vector<std::vector<std::size_t>>& lists) {
  ChildLists out;
  out.first.reserve(lists.size() + 1);
  out.first.push_back(0);
  for (const auto& list : lists) {
    out.all.insert(out.all.end(), list.begin(), list.end());
    out.first.push_back(out.all.size());
  }
  return out;
}

void mark_critical_path(std::size_t span, std::span<const SpanTiming> spans,
                        const std::vector<std::vector<std::size_t>>& children,
                        std::vector<bool>& marked, std::size_t& visits) {
  mark_critical_path(span, spans, ChildLists::from(children), marked, visits);
}

void mark_critical_path(std::size_t span, std::span<const SpanTiming> spans, const ChildLists& children,
                        std::vector<bool>& marked, std::size_t& visits) {
  const std::size_t bound = 4 * spans.size();
  const auto end_key = [&spans](std::size_t c) {
    return order_key(spans[c].time_ms + spans[c].duration_ms);
  };
  // One frame per span being worked on; its children, latest end first, live in `pending`
  // from `begin` to `end`, stacked like the frames themselves.
  struct Frame {
    std::size_t begin, end, next;
    double start, window;
  };
  std::vector<Frame> frames;
  std::vector<std::size_t> pending;
  bool exhausted = false;

  const auto enter = [&](std::size_t p) {
    if (++visits > bound) {
      exhausted = true;
      return;
    }
    if (p >= spans.size() || p >= marked.size() || marked[p]) return;
    marked[p] = true;
    const std::span<const std::size_t> kids = children.of(p);
    if (kids.empty()) return;
    const std::size_t begin = pending.size();
    pending.insert(pending.end(), kids.begin(), kids.end());
    std::stable_sort(pending.begin() + static_cast<std::ptrdiff_t>(begin), pending.end(),
                     [&](std::size_t a, std::size_t b) { return end_key(a) > end_key(b); });
    const double s = spans[p].time_ms;
    frames.push_back(Frame{begin, pending.size(), begin, s, s + spans[p].duration_ms});
  };

  enter(span);
  while (!frames.empty() && !exhausted) {
    Frame& f = frames.back();
    std::size_t taken = kNone;
    while (f.next < f.end) {
      const std::size_t c = pending[f.next++];
      const double cs = spans[c].time_ms;
      const double ce = cs + spans[c].duration_ms;
      // Comparisons with NaN fail, so such a child is never taken.
      if (cs >= f.start - 0.5 && ce <= f.window + 0.5) {
        f.window = cs;
        taken = c;
        break;
      }
    }
    if (taken == kNone) {
      pending.resize(f.begin);
      frames.pop_back();
    } else {
      enter(taken);  // may push a frame; `f` is not used past this point
    }
  }
}

namespace {

// What the steps of the assembly share. Span indexes are positions in `span_at` (arrival order);
// the steps work on indexes and small arrays, and each item is moved once, straight to its
// final place, when the records are built.
struct Assembly {
  std::vector<std::vector<TraceItem>> parts;  // owns the items
  std::vector<TraceItem*> items;              // the parts' items in arrival order

  // 1. The first item of each span id and of each log key, as positions in `items`.
  std::vector<std::size_t> span_at, log_at;
  FlatSet by_id{0};                  // span indexes, by their ids
  std::vector<SpanTiming> timing;    // per span
  std::vector<double> log_time;                              // per log candidate

  // 2.
  double start_ms = 0, end_ms = 0;

  // 3. Per span, and the span each log's parent id names (kNone when none).
  ChildLists children;
  std::vector<std::size_t> roots;
  std::vector<bool> orphan;
  std::vector<std::size_t> log_span;

  // 5.
  std::vector<bool> critical;

  // 6. Output position -> span index, and per span index its position, depth and parent's position.
  std::vector<std::size_t> order, out_of, depth, parent_out;

  Trace trace;
};

// 1. Split into span and log candidates; the first of each id or log key stays.
void split_and_deduplicate(Assembly& a) {
  std::size_t count = 0;
  for (const auto& part : a.parts) count += part.size();
  a.items.reserve(count);
  for (auto& part : a.parts)
    for (TraceItem& item : part) a.items.push_back(&item);
  const std::vector<TraceItem*>& items = a.items;

  std::size_t spans = 0;
  for (const TraceItem* item : items) spans += is_span_kind(*item) ? 1 : 0;
  a.by_id = FlatSet(spans);
  FlatSet log_keys(count - spans);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TraceItem& item = *items[i];
    if (is_span_kind(item)) {
      const std::string_view id = item.id;
      const auto same_id = [&](std::size_t span) { return items[a.span_at[span]]->id == id; };
      if (a.by_id.insert(std::hash<std::string_view>{}(id), a.span_at.size(), same_id) == kNone)
        a.span_at.push_back(i);
    } else {
      const LogKey key = log_key(item);
      const auto same_key = [&](std::size_t at) { return log_key(*items[at]) == key; };
      if (log_keys.insert(LogKeyHash{}(key), i, same_key) == kNone) a.log_at.push_back(i);
    }
  }
  a.timing.resize(a.span_at.size());
  for (std::size_t i = 0; i < a.span_at.size(); ++i)
    a.timing[i] = SpanTiming{items[a.span_at[i]]->time_ms, items[a.span_at[i]]->duration_ms};
  a.log_time.resize(a.log_at.size());
  for (std::size_t k = 0; k < a.log_at.size(); ++k) a.log_time[k] = items[a.log_at[k]]->time_ms;
}

// 2. Start and end.
void find_start_and_end(Assembly& a) {
  bool have_start = false;
  double lowest = 0;
  const auto consider = [&](double t) {
    if (std::isnan(t)) return;
    if (!have_start || t < lowest) lowest = t;
    have_start = true;
  };
  for (const SpanTiming& s : a.timing) consider(s.time_ms);
  for (double t : a.log_time) consider(t);
  a.start_ms = have_start && std::isfinite(lowest) ? lowest : 0.0;
  a.end_ms = a.start_ms;
  for (const SpanTiming& s : a.timing) {
    const double e = s.time_ms + clamped(s.duration_ms);
    if (e > a.end_ms) a.end_ms = e;  // false for NaN
  }
  for (double t : a.log_time)
    if (t > a.end_ms) a.end_ms = t;
}

// 3. Links, and the span each log's parent id names. The id map is not needed after this.
void link_spans(Assembly& a, std::string_view trace_id) {
  const std::size_t n = a.span_at.size();
  const auto span_with_id = [&a](std::string_view id) {
    return a.by_id.find(std::hash<std::string_view>{}(id),
                        [&](std::size_t span) { return a.items[a.span_at[span]]->id == id; });
  };
  // Each span's parent first, then the children lists in one buffer, each in index order.
  std::vector<std::size_t> parent(n, kNone);
  a.children.first.assign(n + 1, 0);
  a.orphan.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& parent_id = a.items[a.span_at[i]]->parent_id;
    const std::size_t p = span_with_id(parent_id);
    if (p != kNone && p != i) {
      parent[i] = p;
      ++a.children.first[p + 1];
    } else {
      a.roots.push_back(i);
      a.orphan[i] = !expected_root_parent(parent_id, trace_id);
    }
  }
  for (std::size_t p = 0; p < n; ++p) a.children.first[p + 1] += a.children.first[p];
  a.children.all.resize(a.children.first[n]);
  std::vector<std::size_t> filled(a.children.first.begin(), a.children.first.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    if (parent[i] != kNone) a.children.all[filled[parent[i]]++] = i;

  a.log_span.assign(a.log_at.size(), kNone);
  for (std::size_t k = 0; k < a.log_at.size(); ++k) {
    const std::string& parent_id = a.items[a.log_at[k]]->parent_id;
    if (!parent_id.empty()) a.log_span[k] = span_with_id(parent_id);
  }
  a.by_id = FlatSet(0);
}

// 4. Children and roots in start order.
void order_by_start(Assembly& a) {
  std::vector<std::int64_t> start_key(a.timing.size());
  for (std::size_t i = 0; i < a.timing.size(); ++i) start_key[i] = order_key(a.timing[i].time_ms);
  for (std::size_t p = 0; p < a.timing.size(); ++p) stable_sort_by_start(a.children.of(p), start_key);
  stable_sort_by_start(a.roots, start_key);
}

// 5. Critical path from the root that finishes last (the later one on a tie).
void mark_critical(Assembly& a) {
  a.critical.assign(a.timing.size(), false);
  if (a.roots.empty()) return;
  const auto end_key = [&a](std::size_t r) {
    return order_key(a.timing[r].time_ms + a.timing[r].duration_ms);
  };
  std::size_t best = a.roots.front();
  std::int64_t best_key = end_key(best);
  for (std::size_t r : a.roots) {
    if (const std::int64_t key = end_key(r); key >= best_key) {
      best = r;
      best_key = key;
    }
  }
  std::size_t visits = 0;
  mark_critical_path(best, a.timing, a.children, a.critical, visits);
}

// 6. Pre-order walk with an explicit stack, then the spans no root reaches.
void walk_tree(Assembly& a) {
  const std::size_t n = a.timing.size();
  a.out_of.assign(n, kNone);
  a.depth.assign(n, 0);
  a.parent_out.assign(n, kNone);
  a.order.reserve(n);
  struct Visit {
    std::size_t span, parent, depth;
  };
  std::vector<Visit> stack;
  for (auto it = a.roots.rbegin(); it != a.roots.rend(); ++it) stack.push_back({*it, kNone, 0});
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    if (a.out_of[v.span] != kNone) continue;
    const std::size_t pos = a.order.size();
    a.out_of[v.span] = pos;
    a.order.push_back(v.span);
    a.depth[v.span] = v.depth;
    a.parent_out[v.span] = v.parent;
    const auto kids = a.children.of(v.span);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, pos, v.depth + 1});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a.out_of[i] != kNone) continue;
    a.out_of[i] = a.order.size();
    a.order.push_back(i);
    a.orphan[i] = true;
  }
}

// 7. Span records in output order, each built in place from its item: no default-built record
// to write over, so the (large) output is touched once.
void build_span_records(Assembly& a) {
  Trace& trace = a.trace;
  trace.start_ms = a.start_ms;
  trace.duration_ms = a.end_ms - a.start_ms;
  trace.spans.reserve(a.order.size());
  prefault_reserved(trace.spans);
  std::vector<std::pair<double, double>> buf;
  for (const std::size_t i : a.order) {
    TraceSpan& span = trace.spans.emplace_back(std::move(*a.items[a.span_at[i]]));
    span.depth = a.depth[i];
    if (a.parent_out[i] != kNone) span.parent = a.parent_out[i];
    span.offset_ms = a.timing[i].time_ms - a.start_ms;
    const double self = clamped(a.timing[i].duration_ms) - child_time(i, a.timing, a.children.of(i), buf);
    span.self_ms = self > 0 ? self : 0.0;  // NaN (infinite minus infinite) counts as 0
    span.critical = a.critical[i];
    span.orphan = a.orphan[i];
    span.error = span.item.success == false;
  }
}

// 8. Descendants, passed up from the last position; parents precede children in pre-order.
void count_descendants(Trace& trace) {
  for (std::size_t pos = trace.spans.size(); pos-- > 0;) {
    const TraceSpan& span = trace.spans[pos];
    if (span.parent) trace.spans[*span.parent].descendants += span.descendants + 1;
  }
}

// 9. Logs in time order, hung under the span their parent id names.
void hang_logs(Assembly& a) {
  Trace& trace = a.trace;
  const std::size_t count = a.log_at.size();
  std::vector<std::int64_t> time_key(count);
  std::vector<std::size_t> log_order(count);
  for (std::size_t k = 0; k < count; ++k) {
    time_key[k] = order_key(a.log_time[k]);
    log_order[k] = k;
  }
  stable_sort_by_start(log_order, time_key);
  trace.logs.reserve(count);
  prefault_reserved(trace.logs);
  for (std::size_t pos = 0; pos < count; ++pos) {
    const std::size_t k = log_order[pos];
    TraceLog& log = trace.logs.emplace_back(std::move(*a.items[a.log_at[k]]));
    log.offset_ms = a.log_time[k] - a.start_ms;
    if (a.log_span[k] == kNone) continue;
    const std::size_t at = a.out_of[a.log_span[k]];
    log.span = at;
    trace.spans[at].logs.push_back(pos);
    if (log.item.kind == TraceItemKind::Exception) trace.spans[at].error = true;
  }
}

// 10. Services in first-seen order, then by self time, largest first.
void summarise_services(Trace& trace) {
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (const TraceSpan& span : trace.spans) {
    const std::string_view name =
        span.item.service.empty() ? std::string_view("(no role name)") : span.item.service;
    auto [it, fresh] = by_name.emplace(name, trace.services.size());
    if (fresh) trace.services.push_back(ServiceSummary{std::string(name), 0, 0, 0.0});
    ServiceSummary& summary = trace.services[it->second];
    summary.spans += 1;
    summary.errors += span.error ? 1 : 0;
    summary.self_ms += span.self_ms;
  }
  std::stable_sort(trace.services.begin(), trace.services.end(),
                   [](const ServiceSummary& a, const ServiceSummary& b) {
                     return order_key(a.self_ms) > order_key(b.self_ms);
                   });
}

// 11. Orphans and sampling.
void count_orphans_and_sampling(Trace& trace) {
  for (const TraceSpan& span : trace.spans) trace.orphans += span.orphan ? 1 : 0;
  trace.sampled = std::any_of(trace.spans.begin(), trace.spans.end(),
                              [](const TraceSpan& s) { return s.item.item_count > 1; }) ||
                  std::any_of(trace.logs.begin(), trace.logs.end(),
                              [](const TraceLog& l) { return l.item.item_count > 1; });
}

}  // namespace

Trace assemble_trace(std::string trace_id, std::vector<TraceItem> items,
                     std::vector<TraceSource> sources) {
  std::vector<std::vector<TraceItem>> parts;
  parts.push_back(std::move(items));
  return assemble_trace_from_parts(std::move(trace_id), std::move(parts), std::move(sources));
}

Trace assemble_trace_from_parts(std::string trace_id, std::vector<std::vector<TraceItem>> parts,
                                std::vector<TraceSource> sources) {
  Assembly a;
  a.parts = std::move(parts);
  split_and_deduplicate(a);
  find_start_and_end(a);
  link_spans(a, trace_id);
  order_by_start(a);
  mark_critical(a);
  walk_tree(a);
  build_span_records(a);
  count_descendants(a.trace);
  hang_logs(a);
  a.items = {};
  a.parts = {};
  summarise_services(a.trace);
  count_orphans_and_sampling(a.trace);
  a.trace.trace_id = std::move(trace_id);
  a.trace.sources = std::move(sources);
  return std::move(a.trace);
}

}  // namespace halvion::core
