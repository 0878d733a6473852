/*
 * Runs HTTP requests over libcurl and hands out the answer body in pieces as the caller asks for
 * it. perform takes a pair of handles from the pool, sets up a Transfer and drives it until the
 * final headers are in; from then on the transfer moves only inside HttpAnswer::read. No
 * background thread is started here: step calls libcurl, which calls on_header, on_body and
 * on_upload on the same thread, and these leave their results in the Transfer. Destroying the
 * answer takes the transfer apart and returns the handles to the pool.
 */
#include "remote/agent.h"

#include "base/libcurl.h"
#include "base/numbers.h"
#include "base/text.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tavro_core::remote {

TransferLimits api_limits() { return TransferLimits{}; }

TransferLimits stream_limits() {
  TransferLimits limits;
  // Zero switches libcurl's limit on the whole call off, so a long stream is not cut short; 30
  // seconds of stall end it instead.
  limits.whole_call = std::chrono::seconds{0};
  limits.stall = std::chrono::seconds{30};
  return limits;
}

namespace {

// Bytes the body buffer takes before the transfer pauses until the reader
// catches up, and libcurl's own receive buffer: a transfer holds a few MiB
// at most, and pauses seldom enough that they cost nothing next to the copy.
constexpr std::size_t body_high_water = 1024 * 1024;
constexpr long receive_buffer = 512 * 1024;
constexpr std::size_t idle_slots = 4;

// Reached only through handles made after perform loaded the library.
const base::Libcurl& curl() { return base::libcurl(); }

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

}  // namespace

// A multi handle owns its connection cache, so each easy handle keeps its
// own multi handle and the pair is reused whole.
struct HttpAgent::Pool {
  std::mutex mutex;  // protects idle
  std::vector<Slot> idle;

  // Closes idle pairs only. A running Transfer holds a share of the pool, so by now none is left
  // to return one.
  ~Pool() {
    for (auto& slot : idle) {
      curl().easy_cleanup(slot.easy);
      curl().multi_cleanup(slot.multi);
    }
  }

  // Reuses the pair returned last, or makes new handles outside the lock. Either handle may be
  // null when libcurl cannot create it; perform tests both.
  Slot take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Slot slot = idle.back();
        idle.pop_back();
        return slot;
      }
    }
    return Slot{curl().multi_init(), curl().easy_init()};
  }

  void give_back(Slot slot) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < idle_slots) {
        idle.push_back(slot);
        return;
      }
    }
    curl().easy_cleanup(slot.easy);
    curl().multi_cleanup(slot.multi);
  }
};

// Stays at one heap address behind a unique_ptr, because libcurl holds pointers to it for the
// callbacks and to errbuf; moving an HttpAnswer leaves them valid.
struct Transfer {
  std::shared_ptr<HttpAgent::Pool> pool;
  Slot slot;
  bool attached = false;
  curl_slist* headers = nullptr;
  HttpRequest request;
  std::string secret;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The headers of the latest answer block; an interim 1xx block is dropped
  // when the next one starts.
  std::vector<std::pair<std::string, std::string>> answer_headers;
  bool headers_done = false;
  long status = 0;

  std::string body;      // received, not yet read
  std::size_t body_pos = 0;
  bool paused = false;   // the write callback paused the transfer
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string failure;   // set when the multi interface itself failed
  std::error_code source_error;

  ~Transfer() {
    // The order matters: the easy handle leaves the multi handle before the header list it points
    // to is freed, and the reset drops the remaining pointers into this object before another
    // request can take the pair. Open connections live on in the multi handle.
    if (attached) curl().multi_remove_handle(slot.multi, slot.easy);
    if (headers) curl().slist_free_all(headers);
    if (slot.easy) {
      curl().easy_reset(slot.easy);
      pool->give_back(slot);
    }
  }

  std::size_t unread() const { return body.size() - body_pos; }

  std::string error_text() const {
    std::string text;
    // The most specific text wins: a failure of the multi interface, then the upload source's own
    // error, then libcurl's detailed buffer, then its general text for the code.
    if (!failure.empty()) {
      text = failure;
    } else if (source_error) {
      text = source_error.message();
    } else if (errbuf[0] != '\0') {
      text = errbuf;
    } else {
      text = curl().easy_strerror(result);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The key travels in the query; no error text may carry it.
    if (!secret.empty()) {
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "…");
      }
    }
    return text;
  }

  // One round of the transfer: lets libcurl move what it can, and waits for
  // the sockets when `ready` does not yet hold.
  template <typename Ready>
  void step(Ready ready) {
    int running = 0;
    const CURLMcode code = curl().multi_perform(slot.multi, &running);
    if (code != CURLM_OK) {
      finished = true;
      failure = curl().multi_strerror(code);
      return;
    }
    int queued = 0;
    while (CURLMsg* message = curl().multi_info_read(slot.multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished = true;
        result = message->data.result;
      }
    }
    // Tested before the wait, because a callback may just have delivered what the caller needs.
    // Otherwise the poll wakes on socket activity or after one second.
    if (finished || ready()) return;
    curl().multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
  }

  bool failed() const { return finished && (result != CURLE_OK || !failure.empty()); }
};

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.answer_headers.clear();
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl().easy_getinfo(t.slot.easy, CURLINFO_RESPONSE_CODE, &code);
    // The empty line ends a header block. Codes from 100 to 199 are interim, so the wait goes on;
    // redirects are not followed, so a 302 counts as final.
    if (code >= 200 || code == 0) {
      t.status = code;
      t.headers_done = true;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.answer_headers.emplace_back(text::ascii_lower(line.substr(0, colon)), std::string(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Nothing is taken when pausing: libcurl keeps the piece and delivers it again after easy_pause.
  // The test precedes the append, so the unread bytes can pass the mark by one piece.
  if (t.unread() >= body_high_water) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // What was read goes once it is half the buffer, so the buffer stays
  // bounded however the reader takes its pieces, at one move per byte.
  if (t.body_pos > 0 && t.body_pos >= t.body.size() / 2) {
    t.body.erase(0, t.body_pos);
    t.body_pos = 0;
  }
  t.body.append(data, n);
  return n;
}

std::size_t on_upload(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto got = t.request.body(std::span<char>(data, size * count));
  // A count of 0 tells libcurl that the upload has ended. An error is stored before the abort,
  // because libcurl itself would report only that a callback stopped the transfer.
  if (!got) {
    t.source_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

long whole_seconds(std::chrono::seconds s) { return base::sat_cast<long>(s.count()); }

}  // namespace

HttpAnswer::HttpAnswer(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpAnswer::HttpAnswer(HttpAnswer&&) noexcept = default;
HttpAnswer& HttpAnswer::operator=(HttpAnswer&&) noexcept = default;
HttpAnswer::~HttpAnswer() = default;

std::uint16_t HttpAnswer::status() const { return base::sat_cast<std::uint16_t>(transfer_->status); }

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  const std::string lower = text::ascii_lower(name);
  const auto& all = transfer_->answer_headers;
  // Searched from the back, so the last of several headers with one name wins.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->first == lower) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> HttpAnswer::visible_header(std::string_view name) const {
  auto value = header(name);
  if (!value) return std::nullopt;
  // Accepts a tab and the bytes 0x20 to 0x7e; a single byte outside them, as in an accented UTF-8
  // letter, makes the whole value count as absent.
  const bool visible = std::all_of(value->begin(), value->end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return c == '\t' || (b >= 0x20 && b < 0x7f);
  });
  if (!visible) return std::nullopt;
  return value;
}

// Blocks until there are bytes, the end or an error, driving the transfer itself. Bytes already
// received are handed out before a failure is reported, because the failure is looked at only when
// nothing is unread.
std::expected<std::size_t, RemoteError> HttpAnswer::read(std::span<char> into) {
  Transfer& t = *transfer_;
  while (t.unread() == 0) {
    t.body.clear();
    t.body_pos = 0;
    if (t.paused) {
      // Hands the piece libcurl held back to on_body at once.
      t.paused = false;
      // The flag is cleared first, since on_body may run inside this call and set it again.
      curl().easy_pause(t.slot.easy, CURLPAUSE_CONT);
      continue;
    }
    if (t.finished) {
      if (t.failed()) return std::unexpected(RemoteError::transport(t.error_text()));
      return 0;
    }
    t.step([&] { return t.unread() > 0 || t.paused; });
  }
  const std::size_t n = std::min(into.size(), t.unread());
  std::memcpy(into.data(), t.body.data() + t.body_pos, n);
  t.body_pos += n;
  return n;
}

std::expected<std::string, RemoteError> HttpAnswer::read_all(std::uint64_t limit) {
  std::string out;
  char piece[64 * 1024];
  for (;;) {
    auto got = read(piece);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    // Tested before the append, so the text stays within the limit: with 100 allowed, 90 and 10
    // bytes pass, 90 and 11 fail.
    if (out.size() + *got > limit) {
      return std::unexpected(RemoteError::not_understood("too large (more than " + base::byte_size_text(limit) + ")"));
    }
    out.append(piece, *got);
  }
}

HttpAgent::HttpAgent() : pool_(std::make_shared<Pool>()) {}
HttpAgent::~HttpAgent() = default;

// Returns once the final headers are in, whatever their status: a 404 is an answer, not an error.
// Failures after that point surface in HttpAnswer::read.
std::expected<HttpAnswer, RemoteError> HttpAgent::perform(HttpRequest request, std::string_view secret) const {
  // libcurl loads with the first request, not with the agent.
  if (const auto loaded = base::load_libcurl(); !loaded) return std::unexpected(RemoteError::transport(loaded.error()));
  auto t = std::make_unique<Transfer>();
  t->pool = pool_;
  t->slot = pool_->take();
  t->request = std::move(request);
  t->secret = std::string(secret);
  if (!t->slot.easy || !t->slot.multi) {
    return std::unexpected(RemoteError::transport(curl().easy_strerror(CURLE_OUT_OF_MEMORY)));
  }
  CURL* easy = t->slot.easy;
  const HttpRequest& r = t->request;
  const std::string agent(user_agent);

  curl().easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // libcurl copies string options, so the local agent string may end with this function; errbuf
  // and the header list are not copied and therefore live in the Transfer.
  curl().easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, whole_seconds(r.limits.connect));
  curl().easy_setopt(easy, CURLOPT_TIMEOUT, whole_seconds(r.limits.whole_call));
  if (r.limits.stall.count() > 0) {
    // Together these end a transfer that stays below one byte per second for the whole stall time.
    curl().easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, whole_seconds(r.limits.stall));
  }
  if (r.limits.expect_continue.count() > 0) {
    curl().easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, base::sat_cast<long>(r.limits.expect_continue.count()));
  }
  curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer);
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

  for (const auto& [name, value] : r.headers) {
    t->headers = curl().slist_append(t->headers, (name + ": " + value).c_str());
  }
  if (t->headers) curl().easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);

  if (r.body) {
    curl().easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl().easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, base::sat_cast<curl_off_t>(r.body_size));
    curl().easy_setopt(easy, CURLOPT_READFUNCTION, &on_upload);
    curl().easy_setopt(easy, CURLOPT_READDATA, t.get());
    // The upload option makes the request a PUT; for another method, such as POST, this replaces
    // only the word in the request line.
    if (r.method != "PUT") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "HEAD") {
    // With HEAD set merely as a custom method, libcurl would wait for a body that does not come.
    curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  if (curl().multi_add_handle(t->slot.multi, easy) != CURLM_OK) {
    return std::unexpected(RemoteError::transport(curl().easy_strerror(CURLE_FAILED_INIT)));
  }
  t->attached = true;
  while (!t->headers_done && !t->finished) t->step([&] { return t->headers_done; });
  if (!t->headers_done) {
    if (!t->failed()) return std::unexpected(RemoteError::transport(curl().easy_strerror(CURLE_GOT_NOTHING)));
    return std::unexpected(RemoteError::transport(t->error_text()));
  }
  return HttpAnswer(std::move(t));
}

}  // namespace tavro_core::remote
