#pragma once
// NextToken paging: each page repeats the request with the token of the previous answer, until
// an answer carries no token, an empty one, or one already seen (a service that hands back the
// same token would otherwise page forever).

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "halvion/awsc/error.hpp"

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

}  // namespace halvion::awsc
