// Routing of the page's requests: the shell's services with their grants and argument checks,
// and the hand-over of every other name to the command handler.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "halvion/shell/bridge_router.hpp"

namespace halvion::shell {
namespace {

// Stores envelopes in a vector shared with the test, because the sink itself is owned by the
// Responder and is gone when the test looks.
class Recorded : public ReplySink {
 public:
  explicit Recorded(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
  void send(std::string envelope) override { out_->push_back(std::move(envelope)); }

 private:
  std::shared_ptr<std::vector<std::string>> out_;
};

// Records calls instead of touching the desktop, so a test can tell a refused request from one
// that reached the service.
class FakeServices : public ShellServices {
 public:
  void write_clipboard_text(const std::string& text) override { clipboard.push_back(text); }
  std::expected<void, std::string> open_url(const std::string& url) override {
    // Returns before recording, so a failed tel: URL does not show up in opened.
    if (url.starts_with("tel:")) return std::unexpected(std::string("no handler"));
    opened.push_back(url);
    return {};
  }
  std::optional<std::vector<std::string>> current_deep_link() const override { return link; }
  void toggle_maximize() override { ++toggles; }

  std::vector<std::string> clipboard, opened;
  std::optional<std::vector<std::string>> link;
  int toggles = 0;
};

// One call of the command handler, with the arguments as the JSON text it was given.
struct Handed {
  std::string name, args;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : router_(Grants{{"plugin:clipboard-manager|write_text", "plugin:opener|open_url", "plugin:deep-link|get_current",
                        "plugin:event|listen", "plugin:event|unlisten", "plugin:window|is_maximized",
                        "plugin:window|internal_toggle_maximize"},
                       {"pellori://*", "https://*", "tel:*"}},
                services_, [this](std::string name, std::string args, Responder reply) {
                  // Answers at once with a JSON string, so a handled command can be told from a
                  // service reply, which never has this value here.
                  handed_.push_back({name, args});
                  reply.resolve("\"handled\"");
                }) {}

  // The envelope the page receives for one posted message.
  std::string post(std::string_view message) {
    // A fresh list per message keeps replies apart. The count is checked right after route
    // returns, so the reply must come during the call. A request dropped without an answer would
    // still give one envelope, from the Responder's destructor, and then differ in its text.
    auto out = std::make_shared<std::vector<std::string>>();
    router_.route(message, Responder(std::make_unique<Recorded>(out)));
    EXPECT_EQ(out->size(), 1u) << message;
    return out->empty() ? "" : out->front();
  }

  // router_ refers to services_, and its handler writes to handed_. Both are declared before it,
  // so they are built first and destroyed last.
  FakeServices services_;
  std::vector<Handed> handed_;
  BridgeRouter router_;
};

TEST_F(RouterTest, ServicesAnswerAsThePageReadsThem) {
  struct Case {
    std::string message;
    std::string envelope;
  };
  // The rows run in order against one router, and some depend on earlier ones: the two listen
  // calls return ids 1 and 2. The first two rows differ in the grant: read_text has none and is
  // refused, while is_maximized is granted but has no service and is not found. A missing args
  // object reads as an empty one, so open_url complains about the key url.
  const std::vector<Case> cases = {
      {R"({"cmd":"plugin:clipboard-manager|read_text"})",
       R"({"ok":false,"error":"Command plugin:clipboard-manager|read_text not allowed by ACL"})"},
      {R"({"cmd":"plugin:window|is_maximized"})", R"({"ok":false,"error":"Command plugin:window|is_maximized not found"})"},
      {R"({"cmd":"plugin:clipboard-manager|write_text","args":{}})",
       R"({"ok":false,"error":"invalid args `text` for command `write_text`: command write_text missing required key text"})"},
      {R"({"cmd":"plugin:clipboard-manager|write_text","args":{"text":1}})",
       R"({"ok":false,"error":"invalid args `text` for command `write_text`: expected a string"})"},
      {R"({"cmd":"plugin:clipboard-manager|write_text","args":{"text":"copied"}})", R"({"ok":true,"value":null})"},
      {R"({"cmd":"plugin:opener|open_url"})",
       R"({"ok":false,"error":"invalid args `url` for command `open_url`: command open_url missing required key url"})"},
      {R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})",
       R"({"ok":false,"error":"Not allowed to open url file:///etc/passwd"})"},
      {R"({"cmd":"plugin:opener|open_url","args":{"url":"tel:123"}})",
       R"({"ok":false,"error":"Failed to open url tel:123: no handler"})"},
      {R"({"cmd":"plugin:opener|open_url","args":{"url":"pellori://trace/abc"}})", R"({"ok":true,"value":null})"},
      {R"({"cmd":"plugin:deep-link|get_current"})", R"({"ok":true,"value":null})"},
      {R"({"cmd":"plugin:event|listen","args":{"event":"deep-link://new-url"}})", R"({"ok":true,"value":1})"},
      {R"({"cmd":"plugin:event|listen","args":{"event":"deep-link://new-url"}})", R"({"ok":true,"value":2})"},
      {R"({"cmd":"plugin:event|unlisten","args":{"event":"deep-link://new-url","eventId":1}})",
       R"({"ok":true,"value":null})"},
      {R"({"cmd":"plugin:window|internal_toggle_maximize"})", R"({"ok":true,"value":null})"},
      // Not a request at all.
      {"not json", R"({"ok":false,"error":"a request needs a command name in cmd"})"},
      {R"({"args":{}})", R"({"ok":false,"error":"a request needs a command name in cmd"})"},
      {R"({"cmd":7})", R"({"ok":false,"error":"a request needs a command name in cmd"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.message), c.envelope) << c.message;
  // One entry, although three write_text requests were posted: the two with bad arguments were
  // stopped before the service.
  EXPECT_EQ(services_.clipboard, std::vector<std::string>{"copied"});
  // The file: URL fell at the grant check. The tel: URL passed it, but the fake refused to open
  // it.
  EXPECT_EQ(services_.opened, std::vector<std::string>{"pellori://trace/abc"});
  EXPECT_EQ(services_.toggles, 1);
  EXPECT_TRUE(handed_.empty());  // no service reached the command handler

  // Without a link the reply above was null; with one it is a list, even for a single link.
  services_.link = std::vector<std::string>{"halviondesk://trace/abc"};
  EXPECT_EQ(post(R"({"cmd":"plugin:deep-link|get_current"})"), R"({"ok":true,"value":["halviondesk://trace/abc"]})");
}

TEST_F(RouterTest, EveryOtherNameGoesToTheCommandHandlerWithItsArguments) {
  // The nested query shows that arguments are passed on whole, without the router knowing their
  // shape.
  EXPECT_EQ(post(R"({"cmd":"search_secrets","args":{"query":{"text":"db","now":0}}})"), R"({"ok":true,"value":"handled"})");
  // Absent and null arguments must both reach the handler as an empty object, so it can always
  // parse an object.
  post(R"({"cmd":"providers"})");
  post(R"({"cmd":"providers","args":null})");
  post(R"({"cmd":"Plugin:opener|open_url","args":{"url":"file:///"}})");  // the prefix is case-sensitive
  // ASSERT rather than EXPECT, because the lines below index into the list.
  ASSERT_EQ(handed_.size(), 4u);
  EXPECT_EQ(handed_[0].name, "search_secrets");
  // The keys come out as now, text although they were sent as text, now: the JSON library keeps
  // object keys sorted, and the arguments are written out again from the parsed value.
  EXPECT_EQ(handed_[0].args, R"({"query":{"now":0,"text":"db"}})");
  EXPECT_EQ(handed_[1].args, "{}");
  EXPECT_EQ(handed_[2].args, "{}");
  EXPECT_EQ(handed_[3].name, "Plugin:opener|open_url");
  // The capitalised plugin name went to the handler, so its file: URL never came near the opener
  // service.
  EXPECT_TRUE(services_.opened.empty());
}

// A null handler is allowed. The name has no plugin prefix, so the answer is "not found" rather
// than an ACL refusal, even with empty grants.
TEST(Router, WithoutACommandHandlerNoCommandIsKnown) {
  FakeServices services;
  BridgeRouter router(Grants{}, services, nullptr);
  auto out = std::make_shared<std::vector<std::string>>();
  router.route(R"({"cmd":"providers"})", Responder(std::make_unique<Recorded>(out)));
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front(), R"({"ok":false,"error":"Command providers not found"})");
}

}  // namespace
}  // namespace halvion::shell
