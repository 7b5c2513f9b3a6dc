// The release check: the HTTPS fetch over libcurl's multi interface, the
// release record's decoding and the choice of the offered asset.
//
// The fetch follows no redirect by itself: each hop is a fresh request whose
// address is checked first, so the policy holds for every hop. The transfer
// is driven from read(), and the write callback pauses it once a small
// buffer is full, so a body never piles up in memory.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <istream>
#include <streambuf>

#include "base/text.h"
#include "update/trust.h"
#include "update/update.h"
#include "version/version.h"

namespace quillmere {
namespace {

constexpr const char* errConnect = "无法连接 GitHub，请检查网络后重试";
constexpr const char* errStatus = "GitHub 返回 %d，请稍后再试";
constexpr const char* errUnreadable = "无法读取 GitHub 发布信息";
constexpr const char* errNoRelease = "没有正式版信息";
constexpr const char* errVersion = "版本号格式错误";
constexpr const char* errNoAsset = "发布页暂时没有对应的安装包";
constexpr const char* errAssetFacts = "GitHub 未提供有效的文件大小或校验值";

constexpr std::string_view repoPath = "/repos/norvak/Quillmere/releases/";
constexpr std::string_view downloadPath = "/norvak/Quillmere/releases/download/";

constexpr int64_t packageRoom = int64_t(64) << 20;  // the largest package offered
constexpr auto recordLimit = std::chrono::seconds(20);
constexpr size_t recordRoom = size_t(1) << 20;
// GitHub's records nest four deep (record, assets, asset, uploader); a
// record nested past this is refused rather than followed.
constexpr int nestingRoom = 64;
// GitHub's limit of files per release; a longer list is no release record,
// and holding it would cost many times the record's size.
constexpr size_t assetRoom = 1000;

// A redirect is followed only while the requests made so far, the first one
// included, number at most this many.
constexpr size_t redirectRoom = 4;
constexpr long curlBuffer = 128 << 10;
// The write callback pauses the transfer once this much waits unread.
constexpr size_t pendingRoom = 256 << 10;
constexpr int pollMs = 1000;  // curl shortens it to its own next timeout

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (std::string_view item = list.substr(0, comma); !item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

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

// ---- Release record ----

// Fills a releaseInfo from the parser's events as they arrive, without a
// document tree (copying a deeply nested one recursed past the stack): a
// value under an ignored key is only counted through, nesting deeper than
// any release record is refused, and so is a record that is not an object,
// at its first event.
class releaseReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  releaseInfo info;
  bool complete() const { return place_ == placeDone; }

  bool null() override {
    if (skipping()) return true;
    if (place_ == placeStart) return finish();
    if (place_ == placeAssets) return addAsset();
    if (field_ == fieldAssets) info.Assets.clear();
    return true;
  }
  bool boolean(bool v) override {
    if (ignored()) return true;
    if (field_ != fieldDraft && field_ != fieldPrerelease) return false;
    (field_ == fieldDraft ? info.Draft : info.Prerelease) = v;
    return true;
  }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > number_unsigned_t(INT64_MAX)) return ignored();
    return number(int64_t(v));
  }
  bool number_float(number_float_t, const string_t&) override { return ignored(); }
  bool string(string_t& v) override {
    if (ignored()) return true;
    std::string* into = field_ == fieldTag ? &info.Tag : field_ == fieldName ? &asset().Name
                        : field_ == fieldDigest                              ? &asset().Digest
                                                                             : nullptr;
    if (!into) return false;
    *into = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (++depth_ > nestingRoom) return false;
    if (ignored()) return skip();
    if (place_ == placeStart) return enter(placeRecord);
    if (place_ == placeAssets) return addAsset() && enter(placeAsset);
    return false;
  }
  bool end_object() override {
    --depth_;
    if (skipping()) return unskip();
    return place_ == placeRecord ? finish() : enter(placeAssets);
  }
  bool start_array(std::size_t) override {
    if (++depth_ > nestingRoom) return false;
    if (ignored()) return skip();
    if (place_ != placeRecord || field_ != fieldAssets) return false;
    info.Assets.clear();
    return enter(placeAssets);
  }
  bool end_array() override {
    --depth_;
    if (skipping()) return unskip();
    return enter(placeRecord);
  }
  bool key(string_t& name) override {
    if (skipping()) return true;
    field_ = place_ == placeRecord ? (name == "tag_name"                 ? fieldTag
                                      : equalsFolded(name, "draft")      ? fieldDraft
                                      : equalsFolded(name, "prerelease") ? fieldPrerelease
                                      : equalsFolded(name, "assets")     ? fieldAssets
                                                                         : fieldNone)
                                   : (equalsFolded(name, "name")     ? fieldName
                                      : equalsFolded(name, "digest") ? fieldDigest
                                      : equalsFolded(name, "size")   ? fieldSize
                                      : equalsFolded(name, "id")     ? fieldId
                                                                     : fieldNone);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Where the next value lands: the record itself, a member of it, an
  // element of the assets list, or a member of one asset.
  enum place { placeStart, placeRecord, placeAssets, placeAsset, placeDone };
  enum field { fieldNone, fieldTag, fieldDraft, fieldPrerelease, fieldAssets, fieldName, fieldDigest, fieldSize, fieldId };

  bool skipping() const { return skipDepth_ > 0; }
  // A value that fills nothing: anything under a key no field has.
  bool ignored() const {
    return skipping() || ((place_ == placeRecord || place_ == placeAsset) && field_ == fieldNone);
  }
  bool skip() {
    ++skipDepth_;
    return true;
  }
  bool unskip() {
    --skipDepth_;
    return true;
  }
  bool enter(place p) {
    place_ = p;
    // Inside the assets list the elements have no key; the list itself is
    // the member being read.
    field_ = p == placeAssets ? fieldAssets : fieldNone;
    return true;
  }
  bool finish() {
    place_ = placeDone;
    return true;
  }
  releaseAsset& asset() { return info.Assets.back(); }
  bool addAsset() {
    if (info.Assets.size() == assetRoom) return false;
    info.Assets.emplace_back();
    return true;
  }
  bool number(int64_t v) {
    if (ignored()) return true;
    if (field_ != fieldSize && field_ != fieldId) return false;
    (field_ == fieldSize ? asset().Size : asset().ID) = v;
    return true;
  }

  place place_ = placeStart;
  field field_ = fieldNone;
  int depth_ = 0;      // objects and arrays open
  int skipDepth_ = 0;  // of them, those inside an ignored value
};

// The body as the parser's input: at most `room` bytes, taken as they
// arrive, so that decoding ends with the value and never waits for the rest
// of the transfer. A failed read ends the input as its end does.
class bodyInput final : public std::streambuf {
 public:
  bodyInput(bodyStream& source, size_t room) : source_(source), room_(room) {}

 private:
  int_type underflow() override {
    if (room_ == 0) return traits_type::eof();
    result<size_t> n = source_.read(chunk_.data(), std::min(room_, chunk_.size()));
    if (!n || *n == 0) {
      room_ = 0;
      return traits_type::eof();
    }
    room_ -= *n;
    setg(chunk_.data(), chunk_.data(), chunk_.data() + *n);
    return traits_type::to_int_type(chunk_[0]);
  }

  bodyStream& source_;
  size_t room_;
  std::array<char, 16 << 10> chunk_;
};

// One value; whatever follows it is not read.
template <class Input>
result<releaseInfo> decodeFrom(Input&& input) {
  releaseReader reader;
  if (!nlohmann::json::sax_parse(std::forward<Input>(input), &reader, nlohmann::json::input_format_t::json, false) ||
      !reader.complete())
    return fail(errUnreadable);
  return std::move(reader.info);
}

}  // namespace

const releaseHosts& standardHosts() {
  static const releaseHosts hosts{QUILLMERE_RELEASE_API_BASE, QUILLMERE_DOWNLOAD_BASE,
                                  splitList(QUILLMERE_REDIRECT_HOSTS), QUILLMERE_TEST_CA, {}};
  return hosts;
}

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

std::string latestAddress(const releaseHosts& hosts) { return hosts.apiBase + std::string(repoPath) + "latest"; }

std::string assetPrefix(const releaseHosts& hosts) { return hosts.apiBase + std::string(repoPath) + "assets/"; }

std::string directAddress(const releaseHosts& hosts, const upgrade& offer) {
  return hosts.downloadBase + std::string(downloadPath) + offer.tag + "/" + offer.file.Name;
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

result<versionNumbers> numericVersion(std::string_view text) {
  versionNumbers out{};
  size_t part = 0;
  for (;;) {
    const size_t dot = text.find('.');
    const std::string_view digits = text.substr(0, dot);
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool plain = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                       (digits.size() == 1 || digits[0] != '0') && value <= 0xFFFFFF;
    if (part == out.size() || !plain) return fail(errVersion);
    out[part++] = value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (part != out.size()) return fail(errVersion);
  return out;
}

result<releaseInfo> decodeRelease(std::string_view text) { return decodeFrom(text); }

result<releaseInfo> readRelease(bodyStream& source) {
  bodyInput buffer(source, recordRoom);
  std::istream in(&buffer);
  return decodeFrom(in);
}

result<std::optional<upgrade>> selectUpgrade(const releaseInfo& info, std::string_view current,
                                             std::string_view extension) {
  if (info.Draft || info.Prerelease || !info.Tag.starts_with('v')) return fail(errNoRelease);
  const std::string_view latestText = std::string_view(info.Tag).substr(1);
  result<versionNumbers> latest = numericVersion(latestText);
  if (!latest) return std::unexpected(latest.error());
  result<versionNumbers> running = numericVersion(current);
  if (!running) return std::unexpected(running.error());
  if (*latest <= *running) return std::nullopt;

  const std::string wanted = "Quillmere-" + std::string(latestText) + std::string(extension);
  const auto asset = std::ranges::find(info.Assets, wanted, &releaseAsset::Name);
  if (asset == info.Assets.end()) return fail(errNoAsset);
  constexpr std::string_view prefix = "sha256:";
  const std::string_view hex = std::string_view(asset->Digest).substr(std::min(prefix.size(), asset->Digest.size()));
  const bool digestOk = asset->Digest.starts_with(prefix) && hex.size() == 64 &&
                        std::ranges::all_of(hex, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!digestOk || asset->Size < 1 || asset->Size > packageRoom) return fail(errAssetFacts);
  return upgrade{info.Tag, *asset};
}

result<std::optional<upgrade>> checkRelease(std::string_view current, std::string_view extension,
                                            const releaseHosts& hosts) {
  result<body> response = getRelease(latestAddress(hosts), recordLimit, hosts);
  if (!response) return std::unexpected(response.error());
  result<releaseInfo> info = readRelease(**response);
  response->reset();
  if (!info) return std::unexpected(info.error());
  return selectUpgrade(*info, current, extension);
}

}  // namespace quillmere
