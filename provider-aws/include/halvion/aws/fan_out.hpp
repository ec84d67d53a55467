#pragma once
// Bounded fan-out inside one operation: tasks start in their order, at most `limit` at a time,
// the next one as soon as one finishes; results come back in the order the tasks finished.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "halvion/platform/async/join_set.hpp"

namespace halvion::aws {

template <class T>
using Task = std::function<asio::awaitable<T>()>;

template <class T>
asio::awaitable<std::vector<T>> run_bounded(std::vector<Task<T>> tasks, std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);
  platform::JoinSet<T> running(co_await asio::this_coro::executor);
  std::vector<T> finished;
  finished.reserve(tasks.size());
  std::size_t next = 0;
  while (next < tasks.size() && running.size() < limit) running.spawn(std::move(tasks[next++]));
  while (auto done = co_await running.next()) {
    finished.push_back(std::move(*done));
    if (next < tasks.size()) running.spawn(std::move(tasks[next++]));
  }
  co_return finished;
}

}  // namespace halvion::aws
