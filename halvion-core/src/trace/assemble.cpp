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
#include <unordered_set>
#include <utility>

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

void stable_sort_by_start(std::vector<std::size_t>& list, const std::vector<std::int64_t>& key) {
  std::stable_sort(list.begin(), list.end(),
                   [&key](std::size_t a, std::size_t b) { return key[a] < key[b]; });
}

// Time of [s, s + d] covered by the children, clipped to the span, overlaps counted once.
double child_time(std::size_t i, std::span<const SpanTiming> spans,
                  const std::vector<std::size_t>& kids, std::vector<std::pair<double, double>>& buf) {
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

void mark_critical_path(std::size_t span, std::span<const SpanTiming> spans,
                        const std::vector<std::vector<std::size_t>>& children,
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
    if (p >= children.size() || children[p].empty()) return;
    const std::size_t begin = pending.size();
    pending.insert(pending.end(), children[p].begin(), children[p].end());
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

Trace assemble_trace(std::string trace_id, std::vector<TraceItem> items,
                     std::vector<TraceSource> sources) {
  // The steps below work on indexes and small arrays; each item is moved once, straight to its
  // final place, at the end. Span indexes are positions in `span_at` (arrival order).

  // 1. Split into span and log candidates; the first of each id or log key stays. The span ids
  // are copied into one compact buffer, so that the id lookups below do not wander through the
  // (large) items.
  std::vector<std::size_t> span_at, log_at;  // -> position in items
  std::string id_text;
  {
    std::size_t id_bytes = 0;
    for (const TraceItem& item : items)
      if (is_span_kind(item)) id_bytes += item.id.size();
    id_text.reserve(id_bytes);
  }
  std::unordered_map<std::string_view, std::size_t> by_id;  // span id -> span index
  {
    std::unordered_set<LogKey, LogKeyHash> log_keys;
    by_id.reserve(items.size());
    log_keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (is_span_kind(items[i])) {
        const std::size_t at = id_text.size();
        id_text += items[i].id;  // never reallocates: reserved above
        const std::string_view id(id_text.data() + at, items[i].id.size());
        if (by_id.emplace(id, span_at.size()).second) {
          span_at.push_back(i);
        } else {
          id_text.resize(at);
        }
      } else if (log_keys.insert(log_key(items[i])).second) {
        log_at.push_back(i);
      }
    }
  }
  const std::size_t n = span_at.size();
  std::vector<SpanTiming> timing(n);
  for (std::size_t i = 0; i < n; ++i)
    timing[i] = SpanTiming{items[span_at[i]].time_ms, items[span_at[i]].duration_ms};
  std::vector<double> log_time(log_at.size());
  for (std::size_t k = 0; k < log_at.size(); ++k) log_time[k] = items[log_at[k]].time_ms;

  // 2. Start and end.
  bool have_start = false;
  double lowest = 0;
  const auto consider = [&](double t) {
    if (std::isnan(t)) return;
    if (!have_start || t < lowest) lowest = t;
    have_start = true;
  };
  for (const SpanTiming& s : timing) consider(s.time_ms);
  for (double t : log_time) consider(t);
  const double start_ms = have_start && std::isfinite(lowest) ? lowest : 0.0;
  double end_ms = start_ms;
  for (const SpanTiming& s : timing) {
    const double e = s.time_ms + clamped(s.duration_ms);
    if (e > end_ms) end_ms = e;  // false for NaN
  }
  for (double t : log_time)
    if (t > end_ms) end_ms = t;

  // 3. Links, and the span each log's parent id names.
  std::vector<std::vector<std::size_t>> children(n);
  std::vector<std::size_t> roots;
  std::vector<bool> orphan(n, false);
  std::vector<std::size_t> log_span(log_at.size(), kNone);  // span index for now
  {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& parent_id = items[span_at[i]].parent_id;
      const auto it = by_id.find(parent_id);
      if (it != by_id.end() && it->second != i) {
        children[it->second].push_back(i);
      } else {
        roots.push_back(i);
        orphan[i] = !expected_root_parent(parent_id, trace_id);
      }
    }
    for (std::size_t k = 0; k < log_at.size(); ++k) {
      const std::string& parent_id = items[log_at[k]].parent_id;
      if (parent_id.empty()) continue;
      if (const auto it = by_id.find(parent_id); it != by_id.end()) log_span[k] = it->second;
    }
    by_id = {};
  }

  // 4. Order.
  std::vector<std::int64_t> start_key(n);
  for (std::size_t i = 0; i < n; ++i) start_key[i] = order_key(timing[i].time_ms);
  for (auto& list : children) stable_sort_by_start(list, start_key);
  stable_sort_by_start(roots, start_key);

  // 5. Critical path from the root that finishes last (the later one on a tie).
  std::vector<bool> marked(n, false);
  if (!roots.empty()) {
    const auto end_key = [&timing](std::size_t r) {
      return order_key(timing[r].time_ms + timing[r].duration_ms);
    };
    std::size_t best = roots.front();
    std::int64_t best_key = end_key(best);
    for (std::size_t r : roots) {
      if (const std::int64_t key = end_key(r); key >= best_key) {
        best = r;
        best_key = key;
      }
    }
    std::size_t visits = 0;
    mark_critical_path(best, timing, children, marked, visits);
  }

  // 6. Pre-order walk with an explicit stack, then the spans no root reaches.
  std::vector<std::size_t> order;  // output position -> span index
  std::vector<std::size_t> out_of(n, kNone);
  std::vector<std::size_t> depth(n, 0), parent_out(n, kNone);
  order.reserve(n);
  {
    struct Visit {
      std::size_t span, parent, depth;
    };
    std::vector<Visit> stack;
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, kNone, 0});
    while (!stack.empty()) {
      const Visit v = stack.back();
      stack.pop_back();
      if (out_of[v.span] != kNone) continue;
      const std::size_t pos = order.size();
      out_of[v.span] = pos;
      order.push_back(v.span);
      depth[v.span] = v.depth;
      parent_out[v.span] = v.parent;
      const auto& kids = children[v.span];
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, pos, v.depth + 1});
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (out_of[i] != kNone) continue;
      out_of[i] = order.size();
      order.push_back(i);
      orphan[i] = true;
    }
  }

  // 7. Span records in output order.
  Trace trace;
  trace.start_ms = start_ms;
  trace.duration_ms = end_ms - start_ms;
  // Each record is built in place from its item: no default-built record to write over, so the
  // (large) output is touched once.
  trace.spans.reserve(n);
  {
    std::vector<std::pair<double, double>> buf;
    for (std::size_t pos = 0; pos < n; ++pos) {
      const std::size_t i = order[pos];
      TraceSpan& span = trace.spans.emplace_back(std::move(items[span_at[i]]));
      span.depth = depth[i];
      if (parent_out[i] != kNone) span.parent = parent_out[i];
      span.offset_ms = timing[i].time_ms - start_ms;
      const double self = clamped(timing[i].duration_ms) - child_time(i, timing, children[i], buf);
      span.self_ms = self > 0 ? self : 0.0;  // NaN (infinite minus infinite) counts as 0
      span.critical = marked[i];
      span.orphan = orphan[i];
      span.error = span.item.success == false;
    }
  }

  // 8. Descendants, passed up from the last position; parents precede children in pre-order.
  for (std::size_t pos = n; pos-- > 0;) {
    const TraceSpan& span = trace.spans[pos];
    if (span.parent) trace.spans[*span.parent].descendants += span.descendants + 1;
  }

  // 9. Logs in time order, hung under the span their parent id names.
  {
    std::vector<std::int64_t> time_key(log_at.size());
    std::vector<std::size_t> log_order(log_at.size());
    for (std::size_t k = 0; k < log_at.size(); ++k) {
      time_key[k] = order_key(log_time[k]);
      log_order[k] = k;
    }
    stable_sort_by_start(log_order, time_key);
    trace.logs.reserve(log_at.size());
    for (std::size_t pos = 0; pos < log_order.size(); ++pos) {
      const std::size_t k = log_order[pos];
      TraceLog& log = trace.logs.emplace_back(std::move(items[log_at[k]]));
      log.offset_ms = log_time[k] - start_ms;
      if (log_span[k] == kNone) continue;
      const std::size_t at = out_of[log_span[k]];
      log.span = at;
      trace.spans[at].logs.push_back(pos);
      if (log.item.kind == TraceItemKind::Exception) trace.spans[at].error = true;
    }
  }
  items = {};

  // 10. Services in first-seen order, then by self time, largest first.
  {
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
  for (const TraceSpan& span : trace.spans) trace.orphans += span.orphan ? 1 : 0;
  trace.sampled = std::any_of(trace.spans.begin(), trace.spans.end(),
                              [](const TraceSpan& s) { return s.item.item_count > 1; }) ||
                  std::any_of(trace.logs.begin(), trace.logs.end(),
                              [](const TraceLog& l) { return l.item.item_count > 1; });
  trace.trace_id = std::move(trace_id);
  trace.sources = std::move(sources);
  return trace;
}

}  // namespace halvion::core
