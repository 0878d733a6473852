/*
 * Builds the GET request of an API call, sends it through the shared agent and turns the answer
 * into JSON or a RemoteError. An answer passes two gates in order: send() lets only HTTP 200
 * through, then parse_reply() reads the body and lets only an "ok" reply through. A 429 takes a
 * side path, where parse_reply() is used just to fetch the server's own message. parse_reply()
 * consumes the body, so it can run once per answer. call() chains the steps, and ping() builds on
 * it.
 */
#include "remote/client.h"

#include "base/json.h"
#include "base/numbers.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fmt/core.h>

namespace tavro_core::remote {
namespace {

// A peer's wait is trusted up to a day; longer asks are taken as a day.
constexpr std::uint64_t max_retry_after_secs = 24 * 60 * 60;

// A header that is missing, holds other than visible characters or is not a plain number gives
// default_retry_after. The cap is applied before the cast to a signed count, so a huge number
// cannot turn negative: "120" waits 120 s, "100000" waits 86400 s.
std::chrono::seconds retry_after_of(const HttpAnswer& answer) {
  const auto header = answer.visible_header("retry-after");
  if (!header) return default_retry_after;
  const auto secs = base::parse_u64(text::trim(*header));
  if (!secs) return default_retry_after;
  return std::chrono::seconds{static_cast<std::int64_t>(std::min(*secs, max_retry_after_secs))};
}

}  // namespace

const ReplyReading& refusal_reading() {
  // The status is kept anyway: naming it keeps nothing else.
  static const ReplyReading reading{small_reply_limit, {{"status", {}}}};
  return reading;
}

std::expected<nlohmann::json, RemoteError> parse_reply(HttpAnswer& answer, const ReplyReading& reading) {
  base::JsonLimits limits;
  limits.max_bytes = reply_keep_limit;
  // An empty `keep` leaves limits.pick empty, so the whole tree is kept. Otherwise status and
  // error are added to the caller's picks, because the checks below read them and would take a
  // good reply for a refusal without them.
  if (!reading.keep.empty()) {
    std::vector<base::JsonPick> inside{{"status", {}}, {"error", {}}};
    inside.insert(inside.end(), reading.keep.begin(), reading.keep.end());
    limits.pick.push_back({"subsonic-response", std::move(inside)});
  }
  std::string body;
  {
    auto read = answer.read_all(reading.body_limit);
    if (!read) return std::unexpected(read.error());
    body = std::move(*read);
  }
  auto parsed = base::parse_described(body, limits);
  // The text is not needed once its tree stands.
  std::string().swap(body);
  if (!parsed) return std::unexpected(RemoteError::not_understood(std::move(parsed.error())));
  nlohmann::json& top = *parsed;
  if (!top.is_object() || !top.contains("subsonic-response")) {
    return std::unexpected(RemoteError::not_understood("no subsonic-response"));
  }
  nlohmann::json reply = std::move(top["subsonic-response"]);
  if (reply.is_object()) {
    const auto status = reply.find("status");
    if (status != reply.end() && status->is_string() && status->get_ref<const std::string&>() == "ok") {
      return reply;
    }
  }
  // These values stand when the reply carries no usable error object, so a refusal without details
  // still comes back as Refused, with code 0.
  std::uint64_t code = 0;
  std::string message = "unknown error";
  if (reply.is_object()) {
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_object()) {
      const auto c = error->find("code");
      // The JSON library counts unsigned numbers as integers too, so the second test is there for
      // signed ones: a code of -1 is passed over and stays 0 instead of wrapping to a huge
      // unsigned value.
      if (c != error->end() && (c->is_number_unsigned() || (c->is_number_integer() && c->get<std::int64_t>() >= 0))) {
        code = c->get<std::uint64_t>();
      }
      const auto m = error->find("message");
      if (m != error->end() && m->is_string()) message = m->get<std::string>();
    }
  }
  return std::unexpected(RemoteError::refused(code, std::move(message)));
}

RemoteClient::RemoteClient(std::string address, std::string key)
    : address_(std::move(address)), key_(std::move(key)), agent_(std::make_shared<HttpAgent>()) {}

std::expected<RemoteClient, RemoteError> RemoteClient::create(const ServerEntry& entry) {
  auto address = normalize_address(entry.url);
  if (!address) return std::unexpected(address.error());
  return RemoteClient(std::move(*address), std::string(text::trim(entry.key)));
}

HttpRequest RemoteClient::request(std::string_view method, const Params& params) const {
  // The key is encoded because a character such as "&" in it would otherwise start a new query
  // pair: "a&b" goes out as "a%26b". `method` and address_ are inserted as they are, so a method
  // name must already be fit for a URL path.
  std::string url = fmt::format("{}/rest/{}?apiKey={}&v=1.16.1&c=tavro&f=json", address_, method, percent_encode(key_));
  for (const auto& [name, value] : params) {
    url += '&';
    url += percent_encode(name);
    url += '=';
    url += percent_encode(value);
  }
  HttpRequest out;
  out.url = std::move(url);
  return out;
}

std::expected<HttpAnswer, RemoteError> RemoteClient::send(HttpRequest request) const {
  // key_ goes along as the secret, since the URL contains it and an error text of the agent could
  // quote that URL.
  auto answer = agent_->perform(std::move(request), key_);
  if (!answer) return std::unexpected(answer.error());
  const std::uint16_t status = answer->status();
  if (status == 200) return answer;
  if (status == 429) {
    const auto wait = retry_after_of(*answer);
    auto reply = parse_reply(*answer, refusal_reading());
    std::string message(default_stream_limit_message);
    // Only a refusal read from the body replaces the default message. A body that cannot be read
    // or parsed, or one that says "ok", leaves the default, and the result is StreamLimit either
    // way.
    if (!reply && reply.error().kind == RemoteErrorKind::Refused) message = std::move(reply.error().message);
    return std::unexpected(RemoteError::stream_limit(std::move(message), wait));
  }
  return std::unexpected(RemoteError::http_status(status));
}

std::expected<nlohmann::json, RemoteError> RemoteClient::call(std::string_view method, const Params& params,
                                                              const ReplyReading& reading) const {
  auto answer = send(request(method, params));
  if (!answer) return std::unexpected(answer.error());
  return parse_reply(*answer, reading);
}

std::expected<PingInfo, RemoteError> RemoteClient::ping() const {
  auto reply = call("ping", {}, ReplyReading{small_reply_limit, {}});
  if (!reply) return std::unexpected(reply.error());
  PingInfo info;
  // The pointers returned here point into `reply`, so they hold only while it lives unchanged.
  // find() needs no type check first, because parse_reply() succeeds only with an object.
  const auto text_of = [&](const char* key) -> const std::string* {
    const auto it = reply->find(key);
    return it != reply->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* type = text_of("type");
  info.server_type = type ? *type : "subsonic";
  if (const std::string* v = text_of("serverVersion")) {
    info.version = *v;
  } else if (const std::string* v2 = text_of("version")) {
    info.version = *v2;
  }
  info.warning = plain_text_warning(address_);
  return info;
}

}  // namespace tavro_core::remote
