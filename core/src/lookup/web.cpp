/*
 * Sends GET requests through libcurl and turns each outcome into an HttpReply or a WebError. A
 * fetch sets up its own easy handle and blocks while on_body and on_header fill a Transfer on its
 * stack. What requests of one agent have in common is the Share, made once on the first fetch and
 * guarded by its own locks. A busy or missing page still comes back as a reply, so judging the
 * status is up to the caller.
 */
#include "lookup/web.h"

#include "base/libcurl.h"
#include "base/numbers.h"
#include "base/percent.h"
#include "base/text.h"

#include <fmt/core.h>

#include <array>
#include <cctype>
#include <mutex>
#include <optional>

namespace tavro_core::lookup {

std::string to_string(const WebError& error) {
  switch (error.kind) {
    case WebErrorKind::Unreachable: return fmt::format("could not reach {}", error.text);
    case WebErrorKind::BadReply: return fmt::format("reply could not be read: {}", error.text);
    case WebErrorKind::Busy: return fmt::format("the website is busy (HTTP {})", error.status);
    case WebErrorKind::TooFar: return "not asked: the website's turn is too far away";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "could not reach " + error.text;
}

std::string percent_encode(std::string_view text) { return base::percent_encode(text, "!*()"); }

std::string encode_query(const QueryPairs& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    // Keys and values are encoded one by one, so a "&" or "=" inside them cannot be taken for a
    // separator: the value "a&b" becomes "a%26b".
    out += percent_encode(key);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  // Checked before trimming, so a control or non-ASCII byte refuses the value even at its ends,
  // where trimming might have dropped it.
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
  }
  const std::string_view trimmed = text::trim(value);
  // The sign is refused here, so "-0" gives none as well.
  if (trimmed.empty() || trimmed.front() == '-') return std::nullopt;
  return base::parse_u64(trimmed);
}

std::string user_agent(std::optional<std::string_view> contact) {
  static constexpr std::string_view kPlain = "Tavro/1.0.0-beta.1 (self-hosted music player)";
  if (!contact) return std::string(kPlain);
  // The explicit length of 3 is needed because a view made from the bare literal would stop at the
  // NUL. The check comes before the trim, so even a trailing line end makes the contact count as
  // absent.
  if (contact->find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::string(kPlain);
  const std::string_view trimmed = text::trim(*contact);
  if (trimmed.empty()) return std::string(kPlain);
  return fmt::format("Tavro/1.0.0-beta.1 (self-hosted music player; {})", trimmed);
}

namespace {

// Connections, name look-ups and TLS sessions are shared between the
// requests of one agent, each kind of data behind its own lock, so requests
// on different threads run side by side.
class Share {
 public:
  // The callbacks are registered in the body, when `locks_` has already been built.
  Share() : handle_(base::libcurl().share_init()) {
    if (handle_ == nullptr) return;
    // Without sharing every request still works, only without reuse.
    const bool ok = base::libcurl().share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
                    base::libcurl().share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
                    base::libcurl().share_setopt(handle_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                    base::libcurl().share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                    base::libcurl().share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                    base::libcurl().share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
    if (!ok) {
      // A half-configured handle is dropped as a whole, since sharing without working locks would
      // let threads race on curl's data.
      base::libcurl().share_cleanup(handle_);
      handle_ = nullptr;
    }
  }
  ~Share() {
    if (handle_ != nullptr) base::libcurl().share_cleanup(handle_);
  }
  // curl holds `this` as the callbacks' user pointer, so the object must stay at one address for
  // as long as the handle lives.
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* handle() const { return handle_; }

 private:
  // The access kind is ignored: readers take the same exclusive lock as writers.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks_[index(data)].unlock(); }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    // An unknown kind falls back to slot 0 instead of reading past the array; lock and unlock both
    // come through here, so they pick the same mutex.
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;  // one per kind of shared data
};

// What the callbacks gather during one fetch. It lives on that call's stack and is written only
// while easy_perform runs, so it needs no lock.
struct Transfer {
  std::string body;
  bool too_long = false;
  std::optional<std::string> retry_after;  // of the last answer head
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the body never grows past the limit; exactly kMaxReplyBytes still
  // passes. The flag lets fetch tell this stop from other write errors.
  if (t->body.size() + n > kMaxReplyBytes) {
    t->too_long = true;
    return 0;  // stops the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

// curl hands over one header line per call, without a terminating NUL, hence the view with a
// length. Each path returns `n`, because any other count would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // A new status line starts the head of the next answer (after a redirect).
  if (line.starts_with("HTTP/")) {
    t->retry_after.reset();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  if (text::ascii_lower(line.substr(0, colon)) != "retry-after") return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  // The line end must be gone by now, as parse_retry_after refuses CR and LF.
  t->retry_after = std::string(value);
  return n;
}

class CurlFetch final : public HttpFetch {
 public:
  explicit CurlFetch(std::string agent) : agent_(std::move(agent)) {}

  std::expected<HttpReply, WebError> fetch(std::string_view address, const QueryPairs& query) const override {
    std::string url(address);
    if (!query.empty()) url += '?' + encode_query(query);
    // A failed load returns before the once-flag is used, so a later request can still create the
    // share.
    const auto loaded = base::load_libcurl();
    if (!loaded) return std::unexpected(WebError::unreachable(loaded.error()));
    const base::Libcurl& lib = **loaded;
    // Made with the first request, as the library is loaded only then.
    std::call_once(share_once_, [this] { share_.emplace(); });
    CURL* curl = lib.easy_init();
    if (curl == nullptr) return std::unexpected(WebError::unreachable("the HTTP client could not start"));
    Transfer transfer;
    lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
    lib.easy_setopt(curl, CURLOPT_USERAGENT, agent_.c_str());
    // Keeps curl from using signals for its time-outs, which would not suit a process with several
    // threads.
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Only http and https, for the first request and every redirect; a
    // client that cannot promise that sends nothing.
    if (lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
      lib.easy_cleanup(curl);
      return std::unexpected(WebError::unreachable("the HTTP client cannot limit its protocols"));
    }
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    lib.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    if (share_->handle() != nullptr) lib.easy_setopt(curl, CURLOPT_SHARE, share_->handle());
    const CURLcode code = lib.easy_perform(curl);
    // Stays 0 when no answer head arrived, which the error branch below relies on.
    long status = 0;
    lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The status has to be read before this, and freeing the handle here covers all the returns
    // that follow.
    lib.easy_cleanup(curl);
    // curl's own texts name no address; its error buffer could.
    if (transfer.too_long) return std::unexpected(WebError::bad_reply("the answer is longer than 2 MiB"));
    if (code != CURLE_OK) {
      // With a status the service did answer and the transfer broke later, so it is a bad reply;
      // without one it counts as unreachable.
      if (status != 0) return std::unexpected(WebError::bad_reply(lib.easy_strerror(code)));
      return std::unexpected(WebError::unreachable(lib.easy_strerror(code)));
    }
    HttpReply reply;
    reply.status = base::sat_cast<std::uint16_t>(status);
    // A value that cannot be parsed leaves this empty, and throttled_get then does not retry.
    if (transfer.retry_after) reply.retry_after = parse_retry_after(*transfer.retry_after);
    reply.body = std::move(transfer.body);
    return reply;
  }

 private:
  std::string agent_;
  // Mutable, with `share_`, because the const fetch creates the share on first use.
  mutable std::once_flag share_once_;
  mutable std::optional<Share> share_;
};

}  // namespace

std::unique_ptr<HttpFetch> http_agent(std::optional<std::string_view> contact) {
  return std::make_unique<CurlFetch>(user_agent(contact));
}

}  // namespace tavro_core::lookup
