/*
 * Lets tests push commands through the real dispatcher and a real cache while scripted providers
 * stand in for the clouds. A command enters the dispatcher with a Reply that fulfils a promise; a
 * provider coroutine it reaches records its arguments, waits at the gate if one is set, and then
 * returns a copy of its canned result. Mutexes guard the call log and the gate's state but not the
 * canned results or the gate pointer, so a test must not change those while a call may be reading
 * them. Teardown opens the gates before joining the pool, because a held call would keep the join
 * from finishing.
 */
#pragma once
// Test doubles for the command layer: a provider with canned answers, a call log and a gate that
// holds its asynchronous calls open; a temporary data folder with a real cache.db and a connection
// of the test's own to look into it; and a harness that dispatches and waits for the answer.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "halvion/app/dispatcher.hpp"
#include "halvion/app/setup.hpp"
#include "halvion/app/state.hpp"
#include "halvion/core/cache/sqlite.hpp"
#include "halvion/core/provider.hpp"
#include "halvion/core/trace/trace.hpp"

namespace halvion::app::testing {

// Holds every asynchronous call that waits on it until open() is called.
class Gate {
 public:
  asio::awaitable<void> wait() {
    {
      std::lock_guard lock(mutex_);
      ++entered_;
      cv_.notify_all();
    }
    // Polls rather than parking on a timer that open() cancels: a cancel that lands before the
    // wait has started would be lost, and the call would hang.
    auto ex = co_await asio::this_coro::executor;
    // The timer runs on the coroutine's own executor, and the coroutine is suspended between
    // ticks, so held calls do not occupy the pool's threads.
    asio::steady_timer tick(ex);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // The lock lives only in this inner scope. Held across the co_await below, it would block
        // open() and might be released on a different thread from the one that took it.
        if (open_) co_return;
      }
      tick.expires_after(std::chrono::milliseconds(1));
      std::error_code ec;
      // redirect_error stores a failure in ec instead of throwing. The value is not looked at, as
      // the loop goes back to the flag either way.
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Opening is final: nothing sets the flag back, so later calls pass straight through. No notify
  // is needed because waiting calls poll; the condition variable serves wait_entered alone.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
  }

  // Blocks until `n` calls have reached the gate.
  bool wait_entered(int n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Gives false when the limit runs out. The count is a running total that also includes calls
    // arriving at an open gate and does not drop when they leave: after two calls, waiting for two
    // more means passing 4.
    return cv_.wait_for(lock, limit, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

template <class T>
core::Result<T> fail_with(core::CoreError e) {
  return std::unexpected(std::move(e));
}

// One object implements all the capability interfaces, and the list given to the constructor
// decides which of them the as_*() methods admit to. The canned result is copied out after the
// gate, so one assigned while a call is held, before open(), is the one that call returns.
class FakeProvider final : public core::Provider,
                           public core::InventoryCapability,
                           public core::SecretCapability,
                           public core::LogCapability,
                           public core::CostCapability,
                           public core::TraceCapability,
                           public core::ActionCapability {
 public:
  FakeProvider(core::ProviderKind kind, std::vector<core::Capability> caps) : kind_(kind), caps_(std::move(caps)) {}

  // Canned answers.
  core::Result<std::vector<core::Account>> accounts = std::vector<core::Account>{};
  core::Result<std::vector<core::Resource>> resources = std::vector<core::Resource>{};
  core::Result<std::vector<core::SecretStore>> stores = std::vector<core::SecretStore>{};
  core::Result<std::vector<core::Secret>> secrets = std::vector<core::Secret>{};
  core::Result<std::vector<core::SecretVersion>> versions = std::vector<core::SecretVersion>{};
  core::Result<core::SecretValue> value = core::SecretValue{};
  core::Result<std::vector<core::LogSource>> sources = std::vector<core::LogSource>{};
  std::vector<core::LogTemplate> templates;
  core::Result<core::LogResult> log_result = core::LogResult{};
  core::Result<core::Trace> trace = core::Trace{};
  core::Result<std::vector<core::CostRow>> cost_rows = std::vector<core::CostRow>{};
  std::vector<core::ActionSpec> actions;
  core::Result<core::ActionOutcome> outcome = core::ActionOutcome{"done", std::nullopt, std::nullopt};
  std::shared_ptr<Gate> gate;  // when set, every asynchronous call waits on it first

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  core::ProviderKind kind() const override { return kind_; }
  std::string_view name() const override { return kind_ == core::ProviderKind::Aws ? "AWS" : "Azure"; }
  std::vector<core::Capability> capabilities() const override { return caps_; }

  asio::awaitable<core::Result<std::vector<core::Account>>> fetch_accounts() override {
    std::string call = "fetch_accounts";
    co_await enter(std::move(call));
    co_return accounts;
  }

  // Null tells the caller that this provider lacks the capability, although the class itself
  // always implements it.
  core::InventoryCapability* as_inventory() override { return has(core::Capability::Inventory) ? this : nullptr; }
  core::SecretCapability* as_secrets() override { return has(core::Capability::Secrets) ? this : nullptr; }
  core::LogCapability* as_logs() override { return has(core::Capability::Logs) ? this : nullptr; }
  core::CostCapability* as_cost() override { return has(core::Capability::Cost) ? this : nullptr; }
  core::TraceCapability* as_traces() override { return has(core::Capability::Traces) ? this : nullptr; }
  core::ActionCapability* as_actions() override { return has(core::Capability::Actions) ? this : nullptr; }

  asio::awaitable<core::Result<std::vector<core::Resource>>> fetch_resources(std::vector<std::string> ids) override {
    // The list follows the name without a space, so ids a and b are logged as
    // fetch_resources[a,b].
    std::string call = "fetch_resources" + list(ids);
    co_await enter(std::move(call));
    co_return resources;
  }
  asio::awaitable<core::Result<std::vector<core::SecretStore>>> fetch_stores(std::vector<std::string> ids) override {
    std::string call = "fetch_stores" + list(ids);
    co_await enter(std::move(call));
    co_return stores;
  }
  asio::awaitable<core::Result<std::vector<core::Secret>>> fetch_secrets(core::SecretStore store) override {
    // The log line shows the store as it was handed in: id kv with no sync time and no secrets
    // reads "fetch_secrets kv synced=none count=0".
    std::string synced = "none";
    if (store.synced_at) synced = std::to_string(*store.synced_at);
    std::string call = "fetch_secrets " + store.id + " synced=" + synced + " count=" + std::to_string(store.secret_count);
    co_await enter(std::move(call));
    co_return secrets;
  }
  asio::awaitable<core::Result<std::vector<core::SecretVersion>>> secret_versions(core::SecretStore store,
                                                                                  std::string name) override {
    std::string call = "secret_versions " + store.id + " " + name;
    co_await enter(std::move(call));
    co_return versions;
  }
  asio::awaitable<core::Result<core::SecretValue>> secret_value(core::SecretStore store, std::string name,
                                                                std::optional<std::string> version) override {
    std::string call = "secret_value " + store.id + " " + name + " " + version.value_or("<current>");
    co_await enter(std::move(call));
    co_return value;
  }

  asio::awaitable<core::Result<std::vector<core::LogSource>>> list_log_sources(std::vector<std::string> ids) override {
    std::string call = "list_log_sources" + list(ids);
    co_await enter(std::move(call));
    co_return sources;
  }
  // Neither logged nor gated, so calls to it leave no trace in calls().
  std::vector<core::LogTemplate> log_templates() const override { return templates; }
  asio::awaitable<core::Result<core::LogResult>> query_logs(core::LogSource s, std::string q, std::string t) override {
    std::string call = "query_logs " + s.id + " " + q + " " + t;
    co_await enter(std::move(call));
    co_return log_result;
  }
  asio::awaitable<core::Result<core::LogResult>> tail_logs(core::LogSource s, std::string q, std::string since) override {
    std::string call = "tail_logs " + s.id + " " + q + " " + since;
    co_await enter(std::move(call));
    co_return log_result;
  }

  asio::awaitable<core::Result<std::vector<core::CostRow>>> query_costs(std::vector<std::string> ids,
                                                                         core::CostGroupBy group_by, std::string from,
                                                                         std::string to) override {
    std::string call = "query_costs" + list(ids) + " " + std::string(core::group_by_text(group_by.kind));
    // Only a Tag grouping carries its key into the log, in brackets after the kind: key env adds
    // "[env]".
    if (group_by.kind == core::CostGroupBy::Kind::Tag) call += "[" + group_by.key + "]";
    call += " " + from + " " + to;
    co_await enter(std::move(call));
    co_return cost_rows;
  }

  asio::awaitable<core::Result<core::Trace>> find_trace(std::vector<std::string> ids, std::string q,
                                                        std::string timespan) override {
    std::string call = "find_trace" + list(ids) + " " + q + " " + timespan;
    co_await enter(std::move(call));
    co_return trace;
  }

  std::vector<core::ActionSpec> resource_actions(const core::Resource& r) const override {
    // The interface makes this method const while log() is not. The cast is valid because the
    // harness creates its fakes as non-const objects.
    const_cast<FakeProvider*>(this)->log("resource_actions " + r.id);
    return actions;
  }
  asio::awaitable<core::Result<core::ActionOutcome>> run_action(core::Resource r, core::ActionSpec a,
                                                                std::optional<std::uint32_t> count) override {
    // A count of 0 is logged as count=0 and an absent one as count=none, so the two stay apart.
    std::string call = "run_action " + r.id + " " + a.id + " count=" + (count ? std::to_string(*count) : "none");
    co_await enter(std::move(call));
    co_return outcome;
  }

 private:
  bool has(core::Capability c) const { return std::find(caps_.begin(), caps_.end(), c) != caps_.end(); }
  static std::string list(const std::vector<std::string>& ids) {
    std::string s = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + ids[i];
    return s + "]";
  }
  void log(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  asio::awaitable<void> enter(std::string call) {
    // Logged before waiting, so once wait_entered() has returned true the held call is already in
    // calls().
    log(std::move(call));
    if (gate) co_await gate->wait();
  }

  core::ProviderKind kind_;
  std::vector<core::Capability> caps_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

inline std::vector<core::Capability> all_capabilities() {
  using C = core::Capability;
  return {C::Inventory, C::Secrets, C::Logs, C::Cost, C::Traces, C::Actions};
}
// Leaves out logs, cost, traces and actions, so tests have a provider whose as_logs() and the like
// return null.
inline std::vector<core::Capability> aws_capabilities() {
  return {core::Capability::Inventory, core::Capability::Secrets};
}

// A fresh folder under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    auto base = std::filesystem::temp_directory_path() / "halvion-app-test-XXXXXX";
    std::string tmpl = base.string();
    // mkdtemp creates the folder and overwrites the XXXXXX in the string it is given with a unique
    // ending, hence the writable copy.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The test's own connection to a cache.db: to put rows in place and read tables back, beside the
// program's Cache (WAL lets the two share the file).
class CacheFile {
 public:
  explicit CacheFile(const std::filesystem::path& file) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, so open_app_cache has to run first,
    // as it does in Harness.
    auto db = core::Db::open(file, SQLITE_OPEN_READWRITE);
    if (!db) throw std::runtime_error("cannot open " + file.string() + ": " + db.error().display());
    db_ = std::move(*db);
    (void)db_.set_busy_timeout(5000);
  }

  // Runs one statement batch.
  void exec(const std::string& sql) {
    auto r = db_.exec(sql);
    // A fatal assertion leaves only this function: the test is marked as failed but carries on
    // after the call.
    ASSERT_TRUE(r) << r.error().display();
  }
  // Every row, columns joined by ',' and rows by '|', for comparing table contents.
  std::string rows(const std::string& sql) {
    // Rows (1, NULL) and (2, x) give "1,NULL|2,x", and no rows give an empty string. Errors come
    // back as text, so a comparison shows them in its failure message.
    std::string out;
    auto st = db_.prepare(sql);
    if (!st) return "error: " + st.error().display();
    while (true) {
      auto more = st->step();
      if (!more) return "error: " + more.error().display();
      if (!*more) break;
      if (!out.empty()) out += "|";
      for (int i = 0; i < st->column_count(); ++i) {
        if (i) out += ",";
        auto t = st->column_type(i);
        if (t == core::StorageClass::Null) out += "NULL";
        else if (t == core::StorageClass::Integer) out += std::to_string(*st->column_int(i));
        else out += st->column_text(i).value_or("?");
      }
    }
    return out;
  }

 private:
  core::Db db_;
};

// A real cache.db in a temporary folder, an Azure-like and an AWS-like fake, a pool for the
// task commands, and a dispatcher; call() waits for the answer.
class Harness {
 public:
  Harness() {
    auto cache = open_app_cache(dir_.path());
    if (!cache) throw std::runtime_error("cannot open cache: " + cache.error().display());
    state = std::make_shared<AppState>(std::move(*cache));
    file_ = std::make_unique<CacheFile>(dir_.path() / kCacheFileName);
    azure = std::make_shared<FakeProvider>(core::ProviderKind::Azure, all_capabilities());
    aws = std::make_shared<FakeProvider>(core::ProviderKind::Aws, aws_capabilities());
    state->providers[core::ProviderKind::Azure] = azure;
    state->providers[core::ProviderKind::Aws] = aws;
    // The clock reads an atomic, so a test may move time while a worker asks for it. It captures
    // the harness, so a copy of state kept beyond the harness must not use it.
    state->clock = [this] { return clock_value.load(); };
    dispatcher = std::make_unique<Dispatcher>(state, pool_.get_executor());
  }
  ~Harness() {
    if (azure->gate) azure->gate->open();
    if (aws->gate) aws->gate->open();
    // Joined here, while state, the fakes and the dispatcher still exist, because tasks on the
    // pool may use them.
    pool_.join();
  }

  // Dispatches and blocks until the reply arrives.
  Answer call(std::string name, std::string args = "{}") {
    auto f = start(std::move(name), std::move(args));
    // Turns a hung command into an ordinary error text after 20 seconds, so the test fails with a
    // message rather than blocking in get().
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return std::unexpected(ReplyError(std::string("test: no answer in time")));
    return f.get();
  }

  // Dispatches and hands back the future of the answer.
  std::future<Answer> start(std::string name, std::string args = "{}") {
    // The callback shares ownership of the promise, so an answer that comes after call() has given
    // up still has somewhere to go.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto f = promise->get_future();
    dispatcher->dispatch(std::move(name), std::move(args), Reply([promise](Answer a) { promise->set_value(std::move(a)); }));
    return f;
  }

  // Puts rows in place and reads tables back through the test's own connection.
  void exec(const std::string& sql) { file_->exec(sql); }
  std::string rows(const std::string& sql) { return file_->rows(sql); }

  const std::filesystem::path& dir() const { return dir_.path(); }

  std::shared_ptr<AppState> state;
  std::shared_ptr<FakeProvider> azure;
  std::shared_ptr<FakeProvider> aws;
  std::unique_ptr<Dispatcher> dispatcher;
  std::atomic<core::UnixTime> clock_value{1'700'000'000};

 private:
  TempDir dir_;
  std::unique_ptr<CacheFile> file_;
  asio::thread_pool pool_{2};
};

inline std::string value_of(const Answer& a) { return a ? *a : std::string("<error>"); }
// Folds the outcomes into one string: value 1 gives "<value 1>", a plain text error gives its
// text, and a CommandError gives just "<command error>", whose parts command_error_of shows.
inline std::string text_of(const Answer& a) {
  if (a) return "<value " + *a + ">";
  if (auto* t = std::get_if<std::string>(&a.error())) return *t;
  return "<command error>";
}
// Success and plain text errors get the made-up kinds "<ok>" and "<text>", so a comparison with an
// expected CommandError fails with readable contents.
inline CommandError command_error_of(const Answer& a) {
  if (a) return {"<ok>", *a};
  if (auto* e = std::get_if<CommandError>(&a.error())) return *e;
  return {"<text>", std::get<std::string>(a.error())};
}

}  // namespace halvion::app::testing
