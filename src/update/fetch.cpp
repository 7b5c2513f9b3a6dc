// The HTTPS transfer over libcurl's multi interface.
//
// The fetch follows no redirect by itself: each hop is a fresh request whose
// address is checked first, so the policy holds for every hop. The transfer
// is driven from read(), and the write callback pauses it once a small
// buffer is full, so a body never piles up in memory.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "update/fetch.h"
#include "update/trust.h"
#include "version/version.h"

namespace quillmere {
namespace {

constexpr const char* errConnect = "无法连接 GitHub，请检查网络后重试";
constexpr const char* errStatus = "GitHub 返回 %d，请稍后再试";

// A redirect is followed only while the requests made so far, the first one
// included, number at most this many.
constexpr size_t redirectRoom = 4;
constexpr long curlBuffer = 128 << 10;
// The write callback pauses the transfer once this much waits unread.
constexpr size_t pendingRoom = 256 << 10;
constexpr int pollMs = 1000;  // curl shortens it to its own next timeout

void curlReady() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string statusText(long status) {
  char text[96];
  std::snprintf(text, sizeof text, errStatus, int(status));
  return text;
}

using urlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return {};
  std::string out = value;
  curl_free(value);
  return out;
}

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using slist = std::unique_ptr<curl_slist, slistDeleter>;

slist makeList(const std::vector<std::string>& items) {
  curl_slist* list = nullptr;
  for (const std::string& item : items) {
    curl_slist* grown = curl_slist_append(list, item.c_str());
    if (!grown) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
  return slist(list);
}

// One fetch: a hop at a time on the same multi handle (so a redirect to the
// same host may reuse the connection), and the body of the last one.
class transfer final : public bodyStream {
 public:
  explicit transfer(const releaseHosts& hosts)
      : multi_(curl_multi_init()), resolve_(makeList(hosts.resolve)), caFile_(hosts.caFile) {}

  ~transfer() override {
    dropHop();
    if (multi_) curl_multi_cleanup(multi_);
  }

  // Starts a GET of `url` that must end within `limit`.
  bool start(const std::string& url, bool octetStream, std::chrono::milliseconds limit) {
    dropHop();
    if (!multi_) return false;
    easy_ = curl_easy_init();
    if (!easy_) return false;
    if (octetStream && !accept_) accept_ = makeList({"Accept: application/octet-stream"});
    static const std::string agent = "Quillmere/" + std::string(version);
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, limit.count())));
    set(CURLOPT_BUFFERSIZE, curlBuffer);
    // GitHub's API turns away requests that name no client.
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_HEADERFUNCTION, &transfer::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &transfer::onData);
    set(CURLOPT_WRITEDATA, this);
    if (octetStream) set(CURLOPT_HTTPHEADER, accept_.get());
    if (resolve_) set(CURLOPT_RESOLVE, resolve_.get());
    if (!caFile_.empty()) {
      set(CURLOPT_CAINFO, caFile_.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else {
      set(CURLOPT_SSL_OPTIONS, systemTrustOptions());
    }
    if (rc != CURLE_OK || curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
      return false;
    }
    return true;
  }

  // Runs the hop until its final response headers are in; false when it
  // ended without them (no connection, TLS failure, time limit).
  bool awaitHeaders() {
    drive([this] { return headersIn_; });
    return headersIn_;
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  std::string location() const {
    curl_header* header = nullptr;
    if (curl_easy_header(easy_, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
    // An empty value comes back as a lone "\r" from some libcurl versions.
    std::string_view value = header->value;
    while (!value.empty() && std::strchr(" \t\r\n", value.back())) value.remove_suffix(1);
    while (!value.empty() && std::strchr(" \t", value.front())) value.remove_prefix(1);
    return std::string(value);
  }

  result<size_t> read(char* into, size_t n) override {
    if (n == 0) return 0;
    if (unread() == 0) {
      pending_.clear();
      taken_ = 0;
      if (paused_) {
        paused_ = false;
        // May deliver the held-back data at once, through onData.
        if (curl_easy_pause(easy_, CURLPAUSE_CONT) != CURLE_OK) finish(CURLE_RECV_ERROR);
      }
      drive([this] { return unread() > 0; });
    }
    if (const size_t k = std::min(n, unread()); k > 0) {
      std::memcpy(into, pending_.data() + taken_, k);
      taken_ += k;
      return k;
    }
    if (outcome_ != CURLE_OK) return fail(errConnect);
    return 0;
  }

 private:
  size_t unread() const { return pending_.size() - taken_; }

  void finish(CURLcode outcome) {
    done_ = true;
    outcome_ = outcome;
  }

  void dropHop() {
    if (!easy_) return;
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
    pending_.clear();
    taken_ = 0;
    headersIn_ = paused_ = done_ = false;
    outcome_ = CURLE_OK;
  }

  template <class Enough>
  void drive(Enough enough) {
    while (!done_ && !enough()) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return finish(CURLE_RECV_ERROR);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) finish(msg->data.result);
      if (done_ || enough()) return;
      if (curl_multi_poll(multi_, nullptr, 0, pollMs, nullptr) != CURLM_OK) return finish(CURLE_RECV_ERROR);
    }
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<transfer*>(self);
    const std::string_view line(data, size * count);
    // A blank line closes a header block; 1xx blocks come before the real one.
    if (line == "\r\n" || line == "\n") t->headersIn_ = t->status() >= 200;
    return line.size();
  }

  static size_t onData(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<transfer*>(self);
    if (t->unread() >= pendingRoom) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending_.append(data, size * count);
    return size * count;
  }

  CURLM* multi_;
  CURL* easy_ = nullptr;
  slist resolve_;
  slist accept_;
  std::string caFile_;
  std::string pending_;
  size_t taken_ = 0;
  bool headersIn_ = false;
  bool paused_ = false;
  bool done_ = false;
  CURLcode outcome_ = CURLE_OK;
};

}  // namespace

std::optional<std::string> redirectTarget(const std::string& from, const std::string& location,
                                          const releaseHosts& hosts) {
  urlHandle url(curl_url(), curl_url_cleanup);
  // Setting a relative address on a handle that holds one resolves it.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  if (urlPart(url.get(), CURLUPART_SCHEME) != "https") return std::nullopt;
  std::string host = urlPart(url.get(), CURLUPART_HOST);
  if (std::string port = urlPart(url.get(), CURLUPART_PORT); !port.empty()) host += ":" + port;
  if (std::ranges::find(hosts.redirectHosts, host) == hosts.redirectHosts.end()) return std::nullopt;
  std::string next = urlPart(url.get(), CURLUPART_URL);
  if (next.empty()) return std::nullopt;
  return next;
}

result<body> getRelease(const std::string& url, std::chrono::milliseconds limit, const releaseHosts& hosts) {
  curlReady();
  urlHandle parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return fail(errConnect);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  // The header stays on every hop: GitHub's asset endpoint needs it on the
  // first request only, and the storage hosts it redirects to ignore it.
  const bool octetStream = url.starts_with(assetPrefix(hosts));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto fetch = std::make_unique<transfer>(hosts);
  std::string address = url;
  for (size_t made = 1;; ++made) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fetch->start(address, octetStream, left) || !fetch->awaitHeaders())
      return fail(errConnect);
    const long status = fetch->status();
    if (status == 200) return body(std::move(fetch));
    const std::string location = fetch->location();
    if (!isRedirect(status) || location.empty()) return fail(statusText(status));
    std::optional<std::string> next = made <= redirectRoom ? redirectTarget(address, location, hosts) : std::nullopt;
    if (!next) return fail(errConnect);
    address = std::move(*next);
  }
}

}  // namespace quillmere
