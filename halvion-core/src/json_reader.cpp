#include "halvion/core/json_reader.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace halvion::core {
namespace {

using json = nlohmann::json;

// Builds the value like nlohmann's own DOM parser, checking each member and each nesting level
// as soon as it is seen.
class StrictBuilder {
 public:
  StrictBuilder(StrictJsonOptions options, bool note_member_faults)
      : options_(options), note_member_faults_(note_member_faults) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool b) { return put(json(b)); }
  bool number_integer(json::number_integer_t n) { return put(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return put(json(n)); }
  bool number_float(json::number_float_t n, const json::string_t&) { return put(json(n)); }
  bool string(json::string_t& s) { return put(json(std::move(s))); }
  bool binary(json::binary_t&) { return put(json(nullptr)); }

  bool start_object(std::size_t) {
    ++objects_;
    return open(json::object());
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() {
    --objects_;
    return close();
  }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    json& obj = *stack_.back();
    if (stack_.size() == 1) top_key_ = k;
    const bool repeated = obj.contains(k);
    key_ = std::move(k);
    if (!repeated) return true;
    return fault(options_.name_members ? fmt::format("duplicate field `{}`", key_)
                                       : fmt::format("duplicate member in an object at depth {}", objects_));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ...; last read: '...'"
    // without the tag, and without the token read so far, which is the document's own text.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    const auto last = what.find("; last read");
    if (last != std::string_view::npos) what = what.substr(0, last);
    if (!error) error = ReadError{std::string(what), top_key_};
    return false;
  }

  std::optional<ReadError> error;
  json root;
  std::map<std::string, std::string, std::less<>> member_faults;

 private:
  // Notes the fault against the current top-level member and goes on, or ends the read.
  bool fault(std::string message) {
    if (note_member_faults_) {
      member_faults.try_emplace(top_key_, std::move(message));
      return true;
    }
    if (!error) error = ReadError{std::move(message), top_key_};
    return false;
  }

  // Adds a finished value where the parser stands and returns where it went.
  json* place(json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  bool put(json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(json&& container) {
    // The parent does not change while this child is open, so the pointer stays valid.
    stack_.push_back(place(std::move(container)));
    if (options_.max_depth != 0 && stack_.size() > options_.max_depth) return fault("recursion limit exceeded");
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  StrictJsonOptions options_;
  bool note_member_faults_;
  std::vector<json*> stack_;
  std::size_t objects_ = 0;
  std::string key_;
  std::string top_key_;
};

ReadResult<StrictBuilder> build(std::string_view text, StrictJsonOptions options, bool note_member_faults) {
  StrictBuilder builder(options, note_member_faults);
  try {
    const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder);
    if (builder.error) return std::unexpected(std::move(*builder.error));
    if (!ok) return std::unexpected(ReadError{"malformed JSON"});
  } catch (const std::exception& e) {
    // Only allocation can throw here; report it rather than let it cross the boundary.
    return std::unexpected(ReadError{fmt::format("malformed JSON: {}", e.what())});
  }
  return builder;
}

}  // namespace

ReadResult<nlohmann::json> parse_strict_json(std::string_view text, StrictJsonOptions options) {
  auto built = build(text, options, false);
  if (!built) return std::unexpected(std::move(built).error());
  return std::move(built->root);
}

ReadResult<MemberFaultedJson> parse_json_noting_member_faults(std::string_view text, StrictJsonOptions options) {
  auto built = build(text, options, true);
  if (!built) return std::unexpected(std::move(built).error());
  return MemberFaultedJson{std::move(built->root), std::move(built->member_faults)};
}

}  // namespace halvion::core
