#pragma once
// Test support: many ListSecrets calls at once over a set of clients, for the tests of what
// concurrent callers share (a sign-in cache file and its refresh).

#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "halvion/awsc/services.hpp"

namespace halvion::awsc::testing {

// Sends `calls` requests on eight threads, taking the clients in turn, and counts those that
// failed; each failure must say `reason`.
inline std::size_t failed_list_secrets(const std::vector<std::unique_ptr<SecretsManagerClient>>& clients, int calls,
                                       const std::string& reason) {
  asio::thread_pool pool(8);
  std::vector<std::future<Outcome<secretsmanager::ListSecretsOutput>>> pending;
  for (int i = 0; i < calls; ++i)
    pending.push_back(asio::co_spawn(pool, clients[i % clients.size()]->list_secrets({}), asio::use_future));
  std::size_t failed = 0;
  for (auto& call : pending) {
    auto out = call.get();
    if (!out) {
      ++failed;
      EXPECT_NE(out.error().full_text().find(reason), std::string::npos) << out.error().full_text();
    }
  }
  pool.join();
  return failed;
}

}  // namespace halvion::awsc::testing
