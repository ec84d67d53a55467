// find_trace: one query task per log source, at most six in flight, then one assembly.

#include <exception>
#include <memory>
#include <utility>

#include <asio/this_coro.hpp>

#include "halvion/azure/log_query.hpp"
#include "halvion/azure/logs.hpp"
#include "halvion/azure/provider.hpp"
#include "halvion/azure/traces.hpp"
#include "halvion/core/trace/assemble.hpp"
#include "halvion/core/trace/trace_id.hpp"
#include "halvion/platform/async/join_set.hpp"
#include "halvion/platform/async/semaphore.hpp"

namespace halvion::azure {

namespace {

using Items = std::vector<core::TraceItem>;
using SourceOutcome = std::pair<std::size_t, core::Result<Items>>;

// The source's rows; each query it sends holds one of `permits` until its answer has arrived.
asio::awaitable<core::Result<Items>> query_source(std::shared_ptr<AzureProvider> provider, core::LogSource source,
                                                  std::string token, std::string trace_id, std::string timespan,
                                                  std::shared_ptr<platform::AsyncSemaphore> permits) {
  if (auto ok = check_timespan(timespan); !ok) co_return std::unexpected(std::move(ok).error());
  if (auto ok = check_log_source_id(source.id); !ok) co_return std::unexpected(std::move(ok).error());
  if (auto ok = check_trace_id(trace_id); !ok) co_return std::unexpected(std::move(ok).error());
  if (source.kind == "workspace")
    co_return co_await fetch_trace_rows(provider, std::move(token), std::move(source),
                                        workspace_trace_query(trace_id), std::move(timespan), std::move(permits));
  // A component may keep its telemetry in the classic tables or in a workspace: a query the
  // service rejects is asked again the workspace way. Denied access is not.
  auto classic =
      co_await fetch_trace_rows(provider, token, source, classic_trace_query(trace_id), timespan, permits);
  if (classic || classic.error().variant != core::CoreError::Variant::Request) co_return classic;
  co_return co_await fetch_trace_rows(provider, std::move(token), std::move(source), workspace_trace_query(trace_id),
                                      std::move(timespan), std::move(permits));
}

asio::awaitable<SourceOutcome> trace_source_task(std::size_t index, core::LogSource source, std::string token,
                                                 std::string trace_id, std::string timespan,
                                                 std::shared_ptr<platform::AsyncSemaphore> permits,
                                                 std::shared_ptr<AzureProvider> provider) {
  auto result = co_await query_source(std::move(provider), std::move(source), std::move(token), std::move(trace_id),
                                      std::move(timespan), std::move(permits));
  co_return SourceOutcome{index, std::move(result)};
}

}  // namespace

asio::awaitable<core::Result<core::Trace>> AzureProvider::find_trace(std::vector<std::string> account_ids,
                                                                     std::string query, std::string timespan) {
  auto self = shared_from_this();
  auto trace_id = core::parse_trace_id(query);
  if (!trace_id) co_return std::unexpected(std::move(trace_id).error());
  if (auto ok = check_timespan(timespan); !ok) co_return std::unexpected(std::move(ok).error());

  auto listed = co_await list_log_sources(std::move(account_ids));
  if (!listed) co_return std::unexpected(std::move(listed).error());
  std::vector<core::LogSource> selected = select_trace_sources(std::move(*listed));
  if (selected.empty()) co_return std::unexpected(core::CoreError::not_found(std::string(kNoTraceSourceMessage)));

  auto permits = std::make_shared<platform::AsyncSemaphore>(kTraceConcurrency);
  platform::JoinSet<SourceOutcome> tasks(co_await asio::this_coro::executor);
  std::vector<core::TraceSource> sources;
  sources.reserve(selected.size());
  LogQueryClient client(self);
  for (std::size_t i = 0; i < selected.size(); ++i) {
    sources.push_back(core::TraceSource{selected[i].id, selected[i].name, 0, std::nullopt});
    // Tokens one after another: the later sources of a tenant find theirs in the cache.
    auto token = co_await client.token(selected[i]);
    if (!token) {
      sources[i].error = token.error().display();
      continue;
    }
    tasks.spawn(trace_source_task(i, std::move(selected[i]), std::move(*token), *trace_id, timespan, permits, self));
  }

  // Each source's items are kept as they finish, read on the worker that took the answer, and
  // handed to the assembly as they are: joining them into one list would move every item again.
  std::vector<Items> finished;
  std::size_t total = 0;
  for (;;) {
    std::optional<SourceOutcome> done;
    try {
      done = co_await tasks.next();
    } catch (...) {
      continue;  // a task that ended abnormally leaves its source as it was
    }
    if (!done) break;
    auto& [index, result] = *done;
    if (!result) {
      sources[index].error = result.error().display();
      continue;
    }
    sources[index].rows = result->size();
    total += result->size();
    finished.push_back(std::move(*result));
  }

  if (auto failure = trace_lookup_failure(sources, total)) co_return std::unexpected(std::move(*failure));
  co_return core::assemble_trace_from_parts(std::move(*trace_id), std::move(finished), std::move(sources));
}

}  // namespace halvion::azure
