#pragma once
// Turning the telemetry items of one operation into a span tree with a critical path.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "halvion/core/trace/item.hpp"
#include "halvion/core/trace/trace.hpp"

namespace halvion::core {

// Builds the Trace from the items in arrival order (the first of two duplicates stays) and the
// sources, which are passed through. Pure; never fails; any doubles, NaN and infinities included.
[[nodiscard]] Trace assemble_trace(std::string trace_id, std::vector<TraceItem> items,
                                   std::vector<TraceSource> sources);
// The same for items that arrived in parts (one list per source, in the order the sources
// answered): the trace of the parts joined in order, without joining them first.
[[nodiscard]] Trace assemble_trace_from_parts(std::string trace_id,
                                              std::vector<std::vector<TraceItem>> parts,
                                              std::vector<TraceSource> sources);

// The two numbers of a span that the tree walks need, kept apart from the (large) items so
// those walks touch little memory.
struct SpanTiming {
  double time_ms = 0;
  double duration_ms = 0;
};

// Every span's children in one buffer: span p's are all[first[p]] up to all[first[p + 1]].
struct ChildLists {
  std::vector<std::size_t> first;  // one more than there are spans; empty when there are none
  std::vector<std::size_t> all;

  [[nodiscard]] std::span<const std::size_t> of(std::size_t p) const {
    if (p + 1 >= first.size()) return {};
    return std::span<const std::size_t>(all).subspan(first[p], first[p + 1] - first[p]);
  }
  [[nodiscard]] std::span<std::size_t> of(std::size_t p) {
    if (p + 1 >= first.size()) return {};
    return std::span<std::size_t>(all).subspan(first[p], first[p + 1] - first[p]);
  }
  // The lists given one by one, in the same order.
  [[nodiscard]] static ChildLists from(const std::vector<std::vector<std::size_t>>& lists);
};

// Marks `span` and, below it, the children that finish last within their parent and then, going
// back in time, each child that ended before the previously taken one started (0.5 ms of
// tolerance). `children` lists are in start order. `visits` counts calls; the walk stops after
// four times the number of spans. Iterative, so a chain of any length is safe.
void mark_critical_path(std::size_t span, std::span<const SpanTiming> spans, const ChildLists& children,
                        std::vector<bool>& marked, std::size_t& visits);
// The same with the children held list by list.
void mark_critical_path(std::size_t span, std::span<const SpanTiming> spans,
                        const std::vector<std::vector<std::size_t>>& children,
                        std::vector<bool>& marked, std::size_t& visits);

}  // namespace halvion::core
