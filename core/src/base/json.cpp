#include "base/json.h"

#include "base/numbers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>
#include <string>
#include <system_error>
#include <new>
#include <vector>

namespace tavro_core::base {

std::string_view to_string(JsonError error) {
  switch (error) {
    case JsonError::Syntax: return "not valid JSON";
    case JsonError::DuplicateKey: return "a key is given twice";
  }
  return "not valid JSON";
}

namespace {

using nlohmann::json;

struct Parsed {
  json value;
  std::optional<std::string> duplicate;  // the first key given twice in one kept object
  std::string syntax;                    // the reader's description; empty when it read a value
};

// What kept values cost on the heap, as the allocator rounds its blocks: a
// block of n bytes takes n + 8 rounded up to 16, at least 32.
constexpr std::uint64_t block(std::uint64_t n) { return std::max<std::uint64_t>(32, (n + 8 + 15) & ~std::uint64_t{15}); }
// An array's element: its 16-byte slot, twice over for the vector's slack.
constexpr std::uint64_t kElementCost = 2 * sizeof(json);
// An object's member: the map node holding the key and the value.
constexpr std::uint64_t kMemberCost = block(32 + sizeof(json::object_t::value_type));
// What a value holds apart from its slot.
constexpr std::uint64_t kStringCost = block(sizeof(json::string_t));
constexpr std::uint64_t kArrayCost = block(sizeof(json::array_t));
constexpr std::uint64_t kObjectCost = block(sizeof(json::object_t));
constexpr std::size_t kShortString = 15;

// The heap of a string's text beyond its own object (short ones sit inside).
std::uint64_t text_cost(std::size_t size) { return size > kShortString ? block(size + 1) : 0; }

// Quoted text in an error is cut to about this many bytes: a hostile answer
// must not become a log line of megabytes.
constexpr std::size_t kQuoteBytes = 200;

// `text` cut to about kQuoteBytes at a UTF-8 boundary, with "…" for the rest.
std::string cut_quote(std::string_view text) {
  if (text.size() <= kQuoteBytes) return std::string(text);
  std::size_t end = kQuoteBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

// The reader's words without its "[json.exception.…] " tag and its own
// place ("parse error at line 1, column 2: "), the part it quotes cut.
std::string reader_words(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (const auto tag_end = what.find("] "); tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
  }
  if (what.starts_with("parse error")) {
    if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  const auto open = what.find('\'');
  const auto close = what.rfind('\'');
  if (open == std::string_view::npos || close <= open) return std::string(what);
  return std::string(what.substr(0, open + 1)) + cut_quote(what.substr(open + 1, close - open - 1)) +
         std::string(what.substr(close));
}

// Builds the kept part of a document in one pass: every value is stored
// once where it belongs, so the time is linear in the text (nlohmann's
// callback parser looks its parent over again after every object).
class Builder {
 public:
  Builder(std::string_view text, const JsonLimits& limits, bool refuse_duplicates, Parsed& out)
      : text_(text), limits_(limits), refuse_duplicates_(refuse_duplicates), out_(out) {
    next_pick_ = limits.pick.empty() ? nullptr : &limits.pick;
  }

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v); }
  bool string(json::string_t& v) {
    if (skipping()) return true;
    // A copy holds just its text; the reader's buffer (grown by doubling)
    // stays with the reader for the next string.
    const std::uint64_t cost = kStringCost + text_cost(v.size());
    return place(json(v), cost);
  }
  bool binary(json::binary_t&) { return scalar(nullptr); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    if (f.pick == nullptr) {
      next_pick_ = nullptr;
    } else {
      const auto it = std::find_if(f.pick->begin(), f.pick->end(), [&](const JsonPick& p) { return p.key == k; });
      if (it == f.pick->end()) {
        skip_next_ = true;
        return true;
      }
      next_pick_ = it->below.empty() ? nullptr : &it->below;
    }
    auto& members = f.value->get_ref<json::object_t&>();
    auto [slot, inserted] = members.emplace(k, nullptr);
    if (!inserted) {
      if (refuse_duplicates_) {
        out_.duplicate = k;
        return false;
      }
      slot->second = nullptr;  // the last of a repeated key is kept
    }
    slot_ = &slot->second;
    return charge(kMemberCost + text_cost(k.size()));
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    describe(e.what(), position);
    return false;
  }

  // Set when this builder, not the text's syntax, stopped the parse.
  std::string refusal;

 private:
  struct Frame {
    json* value;
    const std::vector<JsonPick>* pick;  // null: everything below is kept
  };

  bool skipping() {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    return false;
  }

  bool scalar(json v) {
    if (skipping()) return true;
    return place(std::move(v), 0);
  }

  bool in_array() const { return !frames_.empty() && frames_.back().value->is_array(); }

  // The slot of the next value: the root, the member named last, or a new
  // element of the open array.
  json* slot() {
    if (frames_.empty()) return &out_.value;
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      auto& elements = f.value->get_ref<json::array_t&>();
      elements.emplace_back();
      next_pick_ = f.pick;
      return &elements.back();
    }
    return slot_;
  }

  // `cost`: what the value holds apart from its slot (a member's slot was
  // charged with its key).
  bool place(json v, std::uint64_t cost) {
    const std::uint64_t slot_cost = in_array() ? kElementCost : 0;
    *slot() = std::move(v);
    return charge(slot_cost + cost);
  }

  bool open(json::value_t kind) {
    if (frames_.size() + skip_depth_ >= limits_.max_depth) {
      refusal = "nested more than " + std::to_string(limits_.max_depth) + " deep";
      return false;
    }
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_depth_ = 1;
      return true;
    }
    const std::uint64_t cost = (in_array() ? kElementCost : 0) +
                               (kind == json::value_t::array ? kArrayCost : kObjectCost);
    json* at = slot();
    *at = json(kind);
    frames_.push_back(Frame{at, next_pick_});
    return charge(cost);
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  bool charge(std::uint64_t bytes) {
    cost_ += bytes;
    if (cost_ <= limits_.max_bytes) return true;
    refusal = "more than " + byte_size_text(limits_.max_bytes) + " to keep in memory";
    return false;
  }

  void describe(std::string_view what, std::size_t byte) {
    out_.syntax = reader_words(what);
    if (byte == 0) return;
    // The reader counts bytes read from 1; turn that into a line and column.
    const std::size_t upto = std::min<std::size_t>(byte - 1, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < upto; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    out_.syntax += " at line " + std::to_string(line) + " column " + std::to_string(upto - line_start + 1);
  }

  std::string_view text_;
  const JsonLimits& limits_;
  bool refuse_duplicates_;
  Parsed& out_;
  std::vector<Frame> frames_;
  json* slot_ = nullptr;                       // the member named by the last key
  const std::vector<JsonPick>* next_pick_;     // what the next opened value keeps
  bool skip_next_ = false;                     // the next value is not kept
  std::size_t skip_depth_ = 0;                 // open containers not kept
  std::uint64_t cost_ = 0;
};

Parsed parse_checked(std::string_view text, const JsonLimits& limits, bool refuse_duplicates) {
  Parsed out;
  Builder builder(text, limits, refuse_duplicates, out);
  try {
    const bool read = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    if (!read && out.syntax.empty() && !out.duplicate) {
      out.syntax = builder.refusal.empty() ? std::string("not valid JSON") : builder.refusal;
    }
  } catch (const json::exception& e) {
    out.syntax = reader_words(e.what());
  } catch (const std::bad_alloc&) {
    out.syntax = "out of memory";
  }
  if (!out.syntax.empty() || out.duplicate) out.value = nullptr;
  return out;
}

const JsonLimits& no_limits() {
  static const JsonLimits limits;
  return limits;
}

}  // namespace

std::expected<nlohmann::json, JsonError> parse_strict(std::string_view text) {
  Parsed parsed = parse_checked(text, no_limits(), true);
  if (parsed.duplicate) return std::unexpected(JsonError::DuplicateKey);
  if (!parsed.syntax.empty()) return std::unexpected(JsonError::Syntax);
  return std::move(parsed.value);
}

std::expected<nlohmann::json, std::string> parse_described(std::string_view text, bool refuse_duplicates) {
  return parse_described(text, no_limits(), refuse_duplicates);
}

std::expected<nlohmann::json, std::string> parse_described(std::string_view text, const JsonLimits& limits,
                                                           bool refuse_duplicates) {
  Parsed parsed = parse_checked(text, limits, refuse_duplicates);
  if (parsed.duplicate) return std::unexpected("the key \"" + cut_quote(*parsed.duplicate) + "\" is given twice");
  if (!parsed.syntax.empty()) return std::unexpected(std::move(parsed.syntax));
  return std::move(parsed.value);
}

nlohmann::json json_float(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc{}) return nullptr;  // cannot happen: 32 bytes fit every float
  // The double nearest the float's shortest text prints as that same text.
  double nearest = 0;
  std::from_chars(buffer, end, nearest);
  return nearest;
}

const nlohmann::json& json_member(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kMissing;
  if (!value.is_object()) return kMissing;
  const auto it = value.find(key);
  return it == value.end() ? kMissing : *it;
}

}  // namespace tavro_core::base
