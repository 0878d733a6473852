/*
 * Wraps a method's result in the API's envelope and writes it as JSON or XML from one tree.
 * render_response calls envelope, then either write_json or the recursive write_xml; all of them
 * append to the response body itself, so no intermediate text is built per element. Long lists may
 * arrive packed in a binary member, which the XML writer recognises with is_packed and hands to a
 * writer of its own. Values pass through xml_escape, but element and attribute names are written
 * as they are, so handlers must use keys that are valid XML names.
 */
#include "server/subsonic/envelope.h"

#include "base/log.h"
#include "base/text.h"
#include "server/subsonic/packed.h"

#include <nlohmann/json.hpp>

namespace tavro::server::subsonic {
namespace {

namespace log = tavro_core::log;
namespace text = tavro_core::text;
using nlohmann::json;

constexpr std::string_view kTarget = "tavro::server::subsonic";
constexpr std::string_view kXmlProlog = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Text that is not UTF-8 (a fault of the handler) is written with U+FFFD
// rather than failing the answer.
std::string compact(const json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

bool allowed_in_xml(char32_t cp) {
  if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
  return cp != 0xFFFE && cp != 0xFFFF;
}

}  // namespace

json envelope(MethodResult result) {
  json env = json::object();
  if (!result) {
    // Set before the fixed members are added: the later emplace of "ok" then finds the key taken
    // and leaves "failed" in place.
    env["status"] = "failed";
    env["error"] = json{{"code", result.error().code}, {"message", result.error().message}};
  } else if (result->is_object()) {
    // Taken over, not copied: a list of 500 albums is most of the answer.
    env = std::move(*result);
  } else {
    // The envelope stays empty here and goes out with status "ok". A null value is a non-object
    // too, so a method with nothing to say has to answer an empty object to stay out of the log.
    log::error(kTarget, "subsonic: a method answered a non-object: {}", compact(*result));
  }
  // emplace keeps a member of the same name the answer already has.
  env.emplace("version", kApiVersion);
  env.emplace("type", kServerType);
  env.emplace("serverVersion", kServerVersion);
  env.emplace("openSubsonic", true);
  env.emplace("status", "ok");
  return env;
}

Response render_response(MethodResult result, ResponseFormat format) {
  const json env = envelope(std::move(result));
  Response response;
  if (format == ResponseFormat::Json) {
    response.content_type = "application/json";
    // The one-member wrapper written around the text, not built as a tree.
    response.body = "{\"subsonic-response\":";
    write_json(response.body, env);
    response.body += '}';
  } else {
    response.content_type = "text/xml; charset=utf-8";
    response.body.assign(kXmlProlog);
    // Only the root gets the namespace; the elements inside inherit it as the default one.
    write_xml(response.body, "subsonic-response", env, kXmlNamespace);
  }
  return response;
}

std::optional<std::string> scalar_text(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return compact(value);
  if (value.is_string()) return value.get_ref<const std::string&>();
  // Binary values, and so packed lists, end up here as well.
  return std::nullopt;
}

void xml_escape(std::string& out, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // Moves `pos` past one code point, so the bytes from `start` to `pos` are its source text and
    // can be copied unchanged.
    const char32_t cp = text::next_code_point(text, pos);
    switch (cp) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // This break leaves the switch, not the loop: the character is dropped and the text after
        // it still follows.
        if (!allowed_in_xml(cp)) break;
        if (cp == 0xFFFD) {
          text::append_utf8(out, cp);  // also stands in for bytes that were not UTF-8
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
}

// Walks an object twice, because attributes must be complete before the start tag closes: first
// the scalars, then the children. For example, {"albumCount": 2, "songCount": 9, "value": "Jazz"}
// as "genre" gives <genre albumCount="2" songCount="9">Jazz</genre>.
void write_xml(std::string& out, std::string_view name, const json& value, std::optional<std::string_view> ns) {
  out += '<';
  out += name;
  if (ns) {
    out += " xmlns=\"";
    xml_escape(out, *ns);
    out += '"';
  }
  // Reached for array items that are not objects: ["a", "b"] under "x" gives <x>a</x><x>b</x>. A
  // null or a nested array gives an empty element.
  if (!value.is_object()) {
    out += '>';
    if (auto t = scalar_text(value)) xml_escape(out, *t);
    out += "</";
    out += name;
    out += '>';
    return;
  }

  // Optional rather than a plain string, so an empty "value" still counts as content and gives a
  // start and an end tag instead of "/>".
  std::optional<std::string> content;
  bool has_children = false;
  for (const auto& [key, member] : value.items()) {
    if (member.is_array() || member.is_object() || is_packed(member)) {
      // A packed list, as an array, has children only when it holds objects.
      const bool empty = is_packed(member) ? member.get_binary().empty() : member.empty();
      // An empty object counts as a child and is written as an empty element, whereas an empty
      // list leaves no trace in the XML.
      has_children = has_children || member.is_object() || !empty;
      continue;
    }
    auto t = scalar_text(member);
    if (!t) continue;
    if (key == "value") {
      content = std::move(t);
      continue;
    }
    out += ' ';
    out += key;
    out += "=\"";
    xml_escape(out, *t);
    out += '"';
  }
  if (!has_children && !content) {
    out += "/>";
    return;
  }
  out += '>';
  if (content) xml_escape(out, *content);
  for (const auto& [key, member] : value.items()) {
    if (member.is_object()) {
      write_xml(out, key, member);
    } else if (member.is_array()) {
      for (const auto& item : member) write_xml(out, key, item);
    } else if (is_packed(member)) {
      write_packed_xml(out, key, member);
    }
  }
  out += "</";
  out += name;
  out += '>';
}

ApiError server_error(std::string_view cause) {
  log::error(kTarget, "subsonic: {}", cause);
  return ApiError(ErrorCode::Generic, "server error");
}

ApiError task_failed_error(std::string_view cause) { return server_error(cause); }

}  // namespace tavro::server::subsonic
