#pragma once
// The client layer's transport over the tree's shared HTTP client.

#include <memory>

#include "halvion/awsc/http.hpp"
#include "halvion/platform/http/client.hpp"

namespace halvion::awsc {

[[nodiscard]] std::shared_ptr<HttpClient> wrap_http_client(std::shared_ptr<platform::HttpClient> client);

}  // namespace halvion::awsc
