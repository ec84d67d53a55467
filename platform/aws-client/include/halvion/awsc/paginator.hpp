#pragma once
// NextToken paging: each page repeats the request with the token of the previous answer, until
// an answer carries no token, an empty one, or one already seen (a service that hands back the
// same token would otherwise page forever). Paginator hands over each page in turn;
// read_pages_ahead asks for the next page while the caller is still reading the last one.

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "halvion/awsc/error.hpp"
#include "halvion/platform/async/join_set.hpp"

namespace halvion::awsc {

template <class Output>
class Paginator {
 public:
  using Fetch = std::function<asio::awaitable<std::expected<Output, SdkError>>(std::optional<std::string> token)>;

  explicit Paginator(Fetch fetch) : fetch_(std::move(fetch)) {}

  // The next page, or none once paging has ended. A failed page ends paging after it is returned.
  asio::awaitable<std::optional<std::expected<Output, SdkError>>> next() {
    if (done_) co_return std::nullopt;
    auto page = co_await fetch_(token_);
    if (!page) {
      done_ = true;
      co_return std::optional<std::expected<Output, SdkError>>(std::move(page));
    }
    const auto& t = page->next_token;
    if (!t || t->empty() || !seen_.insert(*t).second) {
      done_ = true;
    } else {
      token_ = *t;
    }
    co_return std::optional<std::expected<Output, SdkError>>(std::move(page));
  }

 private:
  Fetch fetch_;
  std::optional<std::string> token_;
  std::set<std::string> seen_;
  bool done_ = false;
};

// The answer's NextToken, as soon as the reader of an answer has it.
using AskNextPage = std::function<void(std::optional<std::string> token)>;

// Pages by the rules of Paginator, one request ahead of the reading: `read(answer, ask_next)` is
// handed each answer and calls `ask_next` with its NextToken (or none) as soon as it has read that
// far; the next request is under way while it reads the rest. `fetch(token)` sends one request
// and must stay usable while one is in flight. A failed request or reading ends the paging with
// its error, once no request is in flight any more.
template <class Answer, class Fetch, class Read>
asio::awaitable<std::expected<void, SdkError>> read_pages_ahead(Fetch fetch, Read read) {
  using Outcome = std::expected<Answer, SdkError>;
  platform::JoinSet<Outcome> in_flight(co_await asio::this_coro::executor);
  std::set<std::string> seen;
  auto ask = [&](std::optional<std::string> token) {
    in_flight.spawn([fetch, token = std::move(token)]() -> asio::awaitable<Outcome> { return fetch(token); });
  };
  ask(std::nullopt);
  std::optional<SdkError> failure;
  while (auto answer = co_await in_flight.next()) {
    if (failure) continue;
    if (!*answer) {
      failure = std::move(answer->error());
      continue;
    }
    bool asked = false;
    AskNextPage ask_next = [&](std::optional<std::string> token) {
      if (std::exchange(asked, true) || !token || token->empty() || !seen.insert(*token).second) return;
      ask(std::move(token));
    };
    if (auto read_ok = read(**answer, ask_next); !read_ok) failure = std::move(read_ok.error());
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, SdkError>{};
}

}  // namespace halvion::awsc
