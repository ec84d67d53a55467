/*
 * Runs HTTP transfers on a thread owned by the client, using libcurl's multi interface, and lets a
 * coroutine await each outcome. send() wraps the request in a shared Transfer, parks the coroutine
 * and hands the Transfer to submit(), which queues it under a mutex and wakes the engine thread.
 * There run() drains the queue, start() sets up a libcurl handle, and on_header() and on_body()
 * fill in the response as bytes arrive. complete() then turns libcurl's result into a response or
 * an error, and finish() stores it and wakes the coroutine. Shutdown stops the thread first, then
 * releases the handles.
 */
#include "halvion/platform/http/client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <curl/curl.h>

#include <asio/use_awaitable.hpp>

#include "halvion/platform/async/waiter.hpp"

namespace halvion::platform {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first: this form of std::equal reads as many characters from b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Header lines arrive with their line ending, so CR and LF go as well: "  b  \r\n" becomes "b".
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::Connect;
    // libcurl uses this one code for the connect limit and the total limit, so a connection that
    // takes too long is a Timeout, not a Connect.
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::Tls;
    // A scheme outside the allowed list and a redirect chain over the limit both end up here as
    // Protocol.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::Kind::Protocol;
    default:
      return HttpError::Kind::Other;
  }
}

HttpError failure(HttpError::Kind kind, std::string message) {
  HttpError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

void global_init() {
  // libcurl needs its global setup before other use; threads creating clients at the same time
  // wait for the single run.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The first match wins when a name repeats. An absent header and one with an empty value both give
// an empty string.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

std::string_view kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Connect: return "connect";
    case HttpError::Kind::Timeout: return "timeout";
    case HttpError::Kind::Tls: return "tls";
    case HttpError::Kind::Protocol: return "protocol";
    case HttpError::Kind::Other: break;
  }
  return "other";
}

// One transfer: the request, what has arrived so far, and who to wake at the end.
struct Transfer {
  HttpRequest request;
  std::expected<HttpResponse, HttpError> result;
  detail::Waiter waiter;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // libcurl writes here while the handle lives, so it belongs to the Transfer. It starts zeroed,
  // which lets complete() see whether a message was written.
  char error_buffer[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  // Copied from the client's options because is_final() sees nothing but the Transfer.
  bool follows_redirects = false;
  long head_status = 0;  // of the response whose header lines are arriving
  bool head_done = false;  // the final response's status and headers are all here

  // The handle goes first since it still refers to the header list. By now it must be out of the
  // multi handle, which complete() and ~Engine see to.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  void finish(std::expected<HttpResponse, HttpError> r) {
    // The result must be in place before the waiter is called: the coroutine may resume on another
    // thread and read it at once.
    result = std::move(r);
    waiter();
  }
};

namespace {

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * count);
  // Any other count tells libcurl to abort the transfer.
  return size * count;
}

// "HTTP/1.1 503 Service Unavailable", "HTTP/2 200": the status number; 0 when unreadable.
long status_of(std::string_view status_line) {
  auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  // Takes three characters after the first space: "HTTP/2 200" goes 2, 20, 200. The substr cannot
  // throw, as space + 1 is at most the line's length.
  for (char c : status_line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// Room for the body as its Content-Length announces it (within reason), so that it is not copied
// over and over as it grows, and a little more after it for readers that scan in blocks.
void reserve_body(Transfer& t) {
  constexpr std::size_t kMostReserved = std::size_t{8} << 20;  // a header alone never costs more
  constexpr std::size_t kRoomAfter = 64;
  auto length = t.response.header("content-length");
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  // A missing, overflowing or partly numeric length reserves nothing, and the body simply grows as
  // it arrives.
  if (ec != std::errc() || end != length.data() + length.size() || n == 0) return;
  // A length of 1000000 reserves 1000064 bytes; one of a gigabyte reserves 8388672, and the rest
  // is allocated as it comes.
  t.response.body.reserve(std::min(n, kMostReserved) + kRoomAfter);
}

// Whether the response whose head just ended is the one the caller gets, rather than an interim
// 1xx or a redirect that the library goes on to follow.
bool is_final(const Transfer& t) {
  // An unreadable status is 0 and so also counts as not final.
  if (t.head_status < 200) return false;
  bool redirect = t.head_status >= 300 && t.head_status <= 399;
  // A 3xx without a Location cannot be followed and is therefore final. A redirect past the limit
  // is not, so the error for it carries no status or headers from complete().
  return !(t.follows_redirects && redirect && !t.response.header("location").empty());
}

// libcurl passes one whole header line per call, on the engine thread.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 100 Continue, or a followed redirect): start over.
    t->response.headers.clear();
    t->head_status = status_of(line);
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    // Trailers after a chunked body come through this callback too; head_done keeps the caller
    // from being asked twice.
    if (!t->head_done && is_final(*t)) {
      t->head_done = true;
      // The predicate runs on the engine thread, so a slow one holds up the client's other
      // transfers.
      if (t->request.wants_body && !t->request.wants_body(t->head_status, t->response.headers)) {
        t->response.body_skipped = true;
        return 0;  // aborts the transfer before a byte of the body is read
      }
      reserve_body(*t);
    }
    return size * count;
  }
  auto colon = line.find(':');
  // Splitting at the first colon keeps later ones in the value, as in a Location with a full URL.
  // Lines with no name before the colon are dropped.
  if (colon != std::string_view::npos && colon > 0)
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  return size * count;
}

}  // namespace

// The mutex guards stopping and incoming. The options and the multi handle are set before the
// thread starts; after that, other threads touch the multi handle just to wake it, until the join.
struct HttpClient::Engine {
  HttpClientOptions options;
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex m;
  bool stopping = false;
  std::deque<std::shared_ptr<Transfer>> incoming;

  std::map<CURL*, std::shared_ptr<Transfer>> active;  // the engine thread's alone

  ~Engine() {
    {
      std::lock_guard lk(m);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    // There is no thread to join when create() gave up before starting one.
    if (thread.joinable()) thread.join();
    // Handles must leave the multi handle before clear() can free them, and the multi handle
    // itself goes last.
    for (auto& [easy, t] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lk(m);
      if (!stopping) {
        incoming.push_back(std::move(t));
        // A null t below means the queue took it; otherwise the client is stopping and the
        // transfer is finished here, outside the lock, because finish() calls into the waiter.
        t = nullptr;
      }
    }
    if (t) {
      t->finish(std::unexpected(failure(HttpError::Kind::Other, "the HTTP client is shutting down")));
      return;
    }
    // Cuts short the poll in run(), or the next one if none is in progress, so a request does not
    // wait out the poll interval.
    curl_multi_wakeup(multi);
  }

  // On an error the caller must finish the transfer; on nullopt it is in active, and complete() or
  // the shutdown path finishes it.
  std::optional<HttpError> start(const std::shared_ptr<Transfer>& t) {
    CURL* e = curl_easy_init();
    if (!e) return failure(HttpError::Kind::Other, "could not create a transfer");
    t->easy = e;
    const HttpRequest& r = t->request;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    t->follows_redirects = options.max_redirects > 0;
    if (t->follows_redirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
      curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    } else {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    // Keeps libcurl from using signals for timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // A proxy's answer to CONNECT is no response of the request's own.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    // Covers the whole transfer, body included; zero or less sets no limit.
    if (r.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (r.connect_timeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));

    std::string method = r.method.empty() ? "GET" : r.method;
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (method == "GET" && r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (!r.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        // libcurl does not copy these bytes; they stay valid because the Transfer owns the
        // request. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      }
      // Replaces just the method word: a PUT is set up as a POST above and renamed here.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool has_content_type = false;
    for (const auto& [k, v] : r.headers) {
      if (iequals(k, "content-type")) has_content_type = true;
      // "Name;" is how a header with an empty value is sent; "Name:" would remove it.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // No headers the caller did not ask for: no form content type, no 100-continue round trip.
    if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (curl_multi_add_handle(multi, e) != CURLM_OK)
      return failure(HttpError::Kind::Other, "could not start the transfer");
    active.emplace(e, t);
    return std::nullopt;
  }

  void complete(CURL* e, CURLcode code) {
    auto it = active.find(e);
    if (it == active.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    // Must come before finish(), and so before the coroutine can share in releasing the Transfer.
    curl_multi_remove_handle(multi, e);
    // Tested before the code, because stopping from on_header() makes libcurl report a write
    // error.
    if (t->response.body_skipped) {
      // Ended on purpose after the head: the status and headers are the whole answer.
      t->response.status = t->head_status;
      t->finish(std::move(t->response));
    } else if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = status;
      t->finish(std::move(t->response));
    } else {
      std::string message = t->error_buffer[0] ? std::string(t->error_buffer) : curl_easy_strerror(code);
      HttpError error = failure(kind_of(code), std::move(message));
      // Before the final head is in, the stored headers may belong to an interim answer or a
      // redirect.
      if (t->head_done) {
        error.status = t->head_status;
        error.headers = std::move(t->response.headers);
      }
      t->finish(std::unexpected(std::move(error)));
    }
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> batch;
      {
        std::lock_guard lk(m);
        if (stopping) break;
        // Swapping the queue out lets start() run without holding the lock that submit() needs.
        batch.swap(incoming);
      }
      for (auto& t : batch)
        if (auto err = start(t)) t->finish(std::unexpected(std::move(*err)));

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      // complete() gets copies of both fields, since removing the handle invalidates msg.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);

      // Sleeps until a socket is ready, a libcurl timer is due, a wakeup comes or a second passes.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Whoever is still waiting hears about it rather than hanging.
    std::deque<std::shared_ptr<Transfer>> rest;
    {
      std::lock_guard lk(m);
      // stopping is already set, so submit() can add nothing after this swap.
      rest.swap(incoming);
    }
    // Copied rather than moved: ~Engine still needs active to detach the handles after the join.
    for (auto& [easy, t] : active) rest.push_back(t);
    for (auto& t : rest)
      t->finish(std::unexpected(failure(HttpError::Kind::Other, "the HTTP client is shutting down")));
  }
};

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
  global_init();
  auto engine = std::make_unique<Engine>();
  engine->options = std::move(options);
  engine->multi = curl_multi_init();
  if (!engine->multi) return std::unexpected(failure(HttpError::Kind::Other, "could not create the HTTP client"));
  curl_multi_setopt(engine->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  if (engine->options.max_idle_connections > 0)
    curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, engine->options.max_idle_connections);
  if (engine->options.max_host_connections > 0)
    curl_multi_setopt(engine->multi, CURLMOPT_MAX_HOST_CONNECTIONS, engine->options.max_host_connections);
  Engine* raw = engine.get();
  // Started last, because run() reads the options and the multi handle without a lock. The raw
  // pointer holds since ~Engine joins the thread.
  engine->thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

HttpClient::HttpClient(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

// Defaulted here, where Engine is complete, as unique_ptr needs in order to delete it.
HttpClient::~HttpClient() = default;

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  auto self = shared_from_this();  // the engine outlives every transfer it runs
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  // Plain pointers in the lambda: the locals keep both alive across the suspension.
  Engine* engine = engine_.get();
  std::shared_ptr<Transfer>* slot = &transfer;
  co_await detail::park_until_woken(
      [engine, slot](detail::Waiter w) {
        (*slot)->waiter = std::move(w);
        engine->submit(*slot);
      },
      asio::use_awaitable);
  co_return std::move(transfer->result);
}

}  // namespace halvion::platform
