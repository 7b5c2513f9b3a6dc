// A local HTTPS server on 127.0.0.1 for the update tests and benchmark: a
// throwaway CA and server certificate made at start, one request per
// connection, an answer per path. Every host name below resolves to
// 127.0.0.1 through the releaseHosts it hands out.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "update/hosts.h"

namespace quillmere::test_support {

inline constexpr std::string_view apiHost = "api.test";
inline constexpr std::string_view downloadHost = "dl.test";
inline constexpr std::string_view objectsHost = "objects.test";
inline constexpr std::string_view assetsHost = "assets.test";
// In the certificate but not among the allowed redirect hosts.
inline constexpr std::string_view strangerHost = "elsewhere.test";
// Mapped to 127.0.0.1 but not named in the certificate.
inline constexpr std::string_view uncertifiedHost = "uncertified.test";

struct seenRequest {
  std::string target;  // path and query
  std::string host;    // the Host header
  std::string accept;  // the Accept header, empty when absent
  std::string agent;   // the User-Agent header
};

// The writing end of one answer.
class answerStream {
 public:
  virtual ~answerStream() = default;
  // False once the client has gone or the server is stopping.
  virtual bool send(std::string_view bytes) = 0;
  // Waits, ending early when the server stops; false in that case.
  virtual bool pause(std::chrono::milliseconds d) = 0;
};
using route = std::function<void(answerStream&)>;

// 200 (or `status`) with an honest Content-Length.
route reply(int status, std::string body = {});
route redirectTo(std::string location, int status = 302);
// Exactly these bytes: a status line and headers (without the blank line),
// then the body; the connection closes after it.
route rawReply(std::string head, std::string body);
// 200 with an honest length, one byte every `gap`.
route trickle(std::string body, std::chrono::milliseconds gap);
// Headers never come; the connection stays open until the server stops.
route silence();
// 200 without a length, and a body that never ends.
route endless();
// `answer` after a pause.
route delayed(std::chrono::milliseconds d, route answer);
// 200 with the file's bytes, read from disk as they are sent.
route fileReply(std::filesystem::path file);

class httpsServer {
 public:
  httpsServer();
  ~httpsServer();
  httpsServer(const httpsServer&) = delete;
  httpsServer& operator=(const httpsServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& caFile() const { return caFile_; }
  // "https://host:port" + path.
  std::string url(std::string_view host, std::string_view path) const;
  // API and download bases on this server, the allowed redirect hosts
  // (download, objects, assets), the CA and the name pins.
  releaseHosts hosts() const;

  // Answers requests for `path` (the target without its query); any other
  // path gets 404.
  void on(const std::string& path, route answer);
  std::vector<seenRequest> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  std::filesystem::path dir_;
  std::string caFile_;
  int listenFd_ = -1;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, route> routes_;
  std::vector<seenRequest> seen_;
  std::set<int> open_;
  std::list<std::thread> connections_;
  std::thread acceptor_;

  friend class connectionStream;
};

}  // namespace quillmere::test_support
