// halvion_e2e_harness --dist DIR --fixture FILE --data DIR [--port N]
// Serves the built page on 127.0.0.1 with the real command dispatcher over providers from a JSON
// fixture. Prints "listening http://127.0.0.1:PORT" once it accepts connections, and stops when
// its standard input closes, so that it never outlives the test that started it.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "halvion/app/dispatcher.hpp"
#include "halvion/app/setup.hpp"
#include "halvion/e2e/fixture_provider.hpp"
#include "halvion/e2e/server.hpp"
#include "halvion/platform/async/runtime.hpp"

int main(int argc, char** argv) {
  std::string dist, fixture, data;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--dist") dist = value;
    else if (key == "--fixture") fixture = value;
    else if (key == "--data") data = value;
    else if (key == "--port") port = std::atoi(value.c_str());
    else {
      fmt::print(stderr, "unknown option {}\n", key);
      return 2;
    }
  }
  if (dist.empty() || fixture.empty() || data.empty()) {
    fmt::print(stderr, "usage: {} --dist DIR --fixture FILE --data DIR [--port N]\n", argv[0]);
    return 2;
  }

  auto registry = halvion::e2e::fixture_registry(fixture);
  if (!registry) {
    fmt::print(stderr, "{}\n", registry.error().display());
    return 1;
  }
  auto state = halvion::app::setup_state(data, [&] { return *registry; });
  if (!state) {
    fmt::print(stderr, "{}\n", state.error().display());
    return 1;
  }

  halvion::platform::Runtime runtime;
  auto dispatcher = std::make_shared<halvion::app::Dispatcher>(*state, runtime.executor());
  halvion::e2e::HarnessServer server(dist, dispatcher);
  const int bound = server.bind(port);
  if (bound <= 0) {
    fmt::print(stderr, "cannot bind 127.0.0.1:{}\n", port);
    return 1;
  }

  std::thread watch([&] {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    server.stop();
  });
  watch.detach();

  fmt::print("listening http://127.0.0.1:{}\n", bound);
  std::fflush(stdout);
  const bool served = server.listen();
  runtime.stop();
  return served ? 0 : 1;
}
