// quillmere-peer: the Mac's side of the link, for the tests and for trying
// the program by hand. A TLS 1.3 server with a certificate made at start, the
// responder half of the pairing, then frames both ways: heartbeats every
// 350 ms, frames from command lines, every received frame printed (or only
// counted, for throughput runs). One connection after another, on one thread;
// options make it misbehave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "core/network.h"
#include "pairing/exchange.h"
#include "pairing/responder.h"

namespace {

using namespace quillmere;
using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

// Serves one TCP connection after another on a single thread: the TLS handshake, the pairing
// answer, the exchange of tags, then a loop of commands, heartbeats and received frames. The
// settings in opt and the standard input queue in are globals, so parse has to run before anything
// that reads them. Waiting goes through waitFd, which also collects command lines, even while a
// handshake or a sleep is in progress. Once standard input ends, waitFd returns false from then
// on, and that carries control out of the current step and finally out of the accept loop in main.
constexpr auto heartbeatPeriod = 350ms;
// How long one step of the pairing, one frame write or a wait for the other
// side to hang up may take before this side gives up.
constexpr auto stepLimit = 10s;
// Bytes of frames read in one turn of the link loop before they are printed
// and heartbeats and commands get their turn: a sender faster than this side
// would otherwise never let a read-until-empty loop end.
constexpr size_t readBurst = 16 * 1024;
// A plain-text answer where the TLS server hello should be.
constexpr std::string_view garbage = "HTTP/1.1 400 Bad Request\r\n\r\n";

// Goes to standard output for --help and to standard error after a bad argument. The defaults in
// brackets and the 350 ms are plain text, so they have to be changed together with options and
// heartbeatPeriod.
const char* const usage = R"(usage: quillmere-peer [options]
The Mac's side of the link: listens, pairs as the responder, then sends a
heartbeat every 350 ms and prints what arrives. Serves one connection after
another.

  --listen ADDR        IPv4 address to listen on (127.0.0.1)
  --port N             port (47829); 0 picks a free one
  --code CODE          pairing code (123456)
  --side N             side code in the heartbeats (1)
  --screen WxH         screen size in the heartbeats (1440x900)
  --stdin              read commands from standard input; its end stops the peer
  --script FILE        commands run on every link before those from standard input
  --count N            print a line per N frames received instead of one per frame

Commands, one per line, run once a link is paired:
  KIND A B             send a frame; KIND by name (kindKey) or number
  sleep MS             wait before the next command
  raw HEX              send these bytes as they are (a piece of a frame, say)
  stall MS             send and read nothing, heartbeats included, for MS
  close                end the link (plain TCP close)

Misbehaviour:
  --no-alpn            negotiate no application protocol
  --tls12              offer TLS 1.2 only
  --garbage            answer the TLS hello with bytes that are not TLS
  --silent-accept      accept the TCP connection and say nothing
  --short-b            answer message A with 31 bytes, then close
  --identity-b         answer with the identity element (32 zero bytes)
  --noncanonical-b     answer with a non-canonical encoding (32 bytes 0xFF)
  --late-tag MS        wait MS milliseconds before sending the tag
  --wrong-tag          send a wrong tag
  --wrong-tag-byte N   send a tag that is wrong in byte N (0..31) alone
  --half-frame         once paired, send 4 bytes of a frame and close
  --no-heartbeat       send no heartbeats
  --no-read            once paired, read nothing
  --stall-after N      once N frames have arrived, read nothing more

Output, one line each, flushed:
  listening PORT       ready for connections
  accepted             a TCP connection came in
  paired               the confirmation succeeded; the link starts
  KINDNAME A B MS      a frame arrived, MS milliseconds after the link started
  counted N MS         with --count: N frames have arrived on this link, the last
                       MS milliseconds after it started
  stalled MS           with --stall-after: reading stopped, MS milliseconds after
                       the link started
  rejected WHAT        the exchange was refused (message-a, tag)
  unexpected N         N bytes arrived where the other side should stay silent
  failed TEXT          the connection failed before the link started
  bad command TEXT     a command line was not understood
  closed               the connection ended
)";

// Filled by parse at start and only read afterwards, so every connection sees the same settings.
// Zero in countEvery and lateTagMs means that the feature is off.
struct options {
  std::string listen = "127.0.0.1";
  uint16_t port = peerPort;
  std::string code = "123456";
  int32_t side = 1;
  int32_t width = 1440;
  int32_t height = 900;
  bool useStdin = false;
  std::vector<std::string> script;
  int32_t countEvery = 0;
  bool noAlpn = false;
  bool tls12 = false;
  bool garbage = false;
  bool silentAccept = false;
  bool shortB = false;
  bool identityB = false;
  bool noncanonicalB = false;
  int lateTagMs = 0;
  bool wrongTag = false;
  int wrongTagByte = 0;  // the byte --wrong-tag spoils
  bool halfFrame = false;
  bool noHeartbeat = false;
  bool noRead = false;
  int32_t stallAfter = 0;  // frames read before the reading stops; 0: never
};

// Shared by the whole program; input::fd, makeContext and the link all read it directly.
options opt;

// The flush matters when standard output is a pipe: it is then buffered in blocks, and a test
// waiting for a line would not see it in time.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Takes the oldest entry off OpenSSL's error queue and falls back to errno when the queue is
// empty. With both at zero the connection simply ended. The answer is about the last call only if
// the queue and errno were cleared before it, as drive does.
std::string sslText() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return errno != 0 ? std::strerror(errno) : "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// ---- Standard input ---------------------------------------------------------

// Command lines from standard input, read whenever this side waits; its end
// stops the program.
struct input {
  // The start of a line whose newline has not arrived yet.
  std::string partial;
  // Complete lines not run yet. They are kept between connections, so commands that come in before
  // pairing wait for the link, and those left when a link ends go to the next one.
  std::deque<std::string> lines;
  // Never goes back to false.
  bool ended = false;

  // poll ignores a negative descriptor, so -1 takes standard input out of the wait without a
  // second code path.
  int fd() const { return opt.useStdin && !ended ? STDIN_FILENO : -1; }

  // Makes one read per call, and only after poll has reported standard input. The descriptor is
  // blocking, so a read at any other time could hold up the heartbeats.
  void pump() {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    // A read error counts as the end, just like a read of zero bytes.
    if (n <= 0) {
      ended = true;
      return;
    }
    partial.append(buf, size_t(n));
    // Lines are cut wherever the newlines fall, not where the reads did: "sle" followed by "ep
    // 5\nclose\nra" queues "sleep 5" and "close" and keeps "ra".
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
} in;

// Waits until `fd` shows one of `events` (-1: just waits) or `deadline`
// passes, reading standard input meanwhile. False on the deadline or the
// end of standard input; `revents` gets what the socket showed. With
// `onCommand`, a new command line also ends the wait (true, revents 0).
bool waitFd(int fd, short events, clock_::time_point deadline, short* revents = nullptr,
            bool onCommand = false) {
  for (;;) {
    // An end found by pump takes effect here on the next turn, or on the next call if the socket
    // was ready in the same turn.
    if (in.ended) return false;
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms. Rounding down would give 0 and
    // return before the deadline, and the link loop would spin until its heartbeat was due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {in.fd(), POLLIN, 0}};
    // The remaining time can exceed an int, as it does for main's endless wait. One poll is
    // therefore capped at 2^30 ms, about 12 days, after which the loop goes round again.
    const int r = poll(p, 2, int(std::min<int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno != EINTR) return false;
    // A timeout and an interrupted poll both go back to the top, where the deadline alone decides.
    if (r <= 0) continue;
    if (p[1].revents != 0) in.pump();
    // poll can also report an error or hang-up that was not asked for. That counts as ready, and
    // the caller's next read or write finds out which it was.
    if (revents) *revents = p[0].revents;
    // This is reached only after poll has reported something, so lines queued before the call do
    // not end the wait by themselves. A caller using onCommand has to empty the queue first.
    if (p[0].revents != 0 || (onCommand && !in.lines.empty())) return true;
  }
}

// Without a socket the wait can end only at the deadline or with standard input, which is still
// read meanwhile.
void sleepMs(int ms) { waitFd(-1, 0, clock_::now() + std::chrono::milliseconds(ms)); }

// ---- TLS ---------------------------------------------------------------------

SSL_CTX* makeContext() {
  // A fresh key for each run; nothing is read from or written to disk.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (key == nullptr || cert == nullptr || ctx == nullptr) return nullptr;
  // Version numbers in the certificate are zero-based, so this is version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, so a client whose clock runs a little behind accepts the dates.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quillmere-peer"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Ed25519 takes no separate digest, hence the nullptr. X509_sign returns the signature's length,
  // so success is any positive value, unlike the 1 of the two calls after it.
  const bool ok = X509_sign(cert, key, nullptr) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // X509_free and EVP_PKEY_free only count down; the context keeps both objects alive.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return nullptr;
  const int version = opt.tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  // Setting the minimum and the maximum to the same version rules out falling back to another one.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  // No tickets and no session cache: each connection goes through a full handshake.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Without a callback OpenSSL passes over the client's list, and the handshake completes with no
  // protocol chosen.
  if (!opt.noAlpn) {
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void*) {
          const std::string_view want = pairingAlpn;
          // Each name follows its length byte, so a step is 1 plus that length: a name of 2 bytes
          // at 0 puts the next length at 3.
          for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
            // The length is capped at what is left of the list, so the view never reaches past
            // inlen.
            const std::string_view offered(reinterpret_cast<const char*>(in + i + 1),
                                           std::min<unsigned>(in[i], inlen - i - 1));
            // The chosen name may point into the client's list, so nothing has to be copied.
            if (offered == want) {
              *out = in + i + 1;
              *outlen = in[i];
              return SSL_TLSEXT_ERR_OK;
            }
          }
          // A list without the wanted name ends the handshake with an alert; drive then reports
          // the failure to serve.
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        nullptr);
  }
  return ctx;
}

// Runs one non-blocking TLS call until it completes, waiting on the socket
// as it asks. `call` returns the SSL call's result (1 is done).
template <class Call>
bool drive(SSL* ssl, int fd, clock_::time_point deadline, Call call, std::string& err) {
  // The deadline is a point in time, not a duration, so repeated waits do not extend it.
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, where an entry left by an earlier call
    // would turn a plain "want read" into a failure. errno is reset for sslText's sake.
    ERR_clear_error();
    errno = 0;
    const int r = call();
    if (r == 1) return true;
    // Has to come straight after the call, before anything else can touch the error queue.
    const int why = SSL_get_error(ssl, r);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      // This value means that the other side sent a TLS closure alert, which leaves no error text
      // to fetch.
      err = why == SSL_ERROR_ZERO_RETURN ? "connection closed" : sslText();
      return false;
    }
    // The direction comes from OpenSSL, not from the kind of call, as a TLS read can need the
    // socket to be writable and a write can need it readable.
    if (!waitFd(fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      err = "timed out";
      return false;
    }
  }
}

bool readExact(SSL* ssl, int fd, uint8_t* p, size_t n, std::string& err) {
  // One deadline covers all n bytes, so a sender that trickles them in gains no extra time.
  const auto deadline = clock_::now() + stepLimit;
  for (size_t got = 0; got < n;) {
    size_t moved = 0;
    // A read may deliver less than asked: if 20 of 32 bytes come first, the next turn asks for 12
    // at p + 20.
    if (!drive(ssl, fd, deadline, [&] { return SSL_read_ex(ssl, p + got, n - got, &moved); }, err))
      return false;
    got += moved;
  }
  return true;
}

// Partial writes are not enabled on the context, so success means that all n bytes were taken and
// moved needs no check. A retry after "want write" must pass the same data, which holds because p
// and n stay fixed inside the lambda.
bool writeAll(SSL* ssl, int fd, const uint8_t* p, size_t n, std::string& err) {
  size_t moved = 0;
  return drive(ssl, fd, clock_::now() + stepLimit,
               [&] { return SSL_write_ex(ssl, p, n, &moved); }, err);
}

// Waits for the other side to hang up after this side stopped answering;
// anything it still sends through TLS is reported.
void awaitHangUp(SSL* ssl, int fd) {
  size_t extra = 0;
  const auto deadline = clock_::now() + stepLimit;
  for (;;) {
    uint8_t buf[4096];
    size_t moved = 0;
    ERR_clear_error();
    // A null ssl means that TLS never started, so the bytes are read from the socket directly.
    const int r = ssl ? SSL_read_ex(ssl, buf, sizeof buf, &moved) : int(::recv(fd, buf, sizeof buf, 0));
    // The two calls report success differently: SSL_read_ex returns 1 and puts the count in moved,
    // recv returns the count itself.
    if (ssl ? r == 1 : r > 0) {
      extra += ssl ? moved : size_t(r);
      continue;
    }
    // Only "nothing there yet" leads to another wait. An orderly close, a reset or a TLS error all
    // count as hanging up.
    const bool again = ssl ? SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ
                           : (r < 0 && (errno == EAGAIN || errno == EINTR));
    if (!again || !waitFd(fd, POLLIN, deadline)) break;
  }
  // Before TLS the other side's hello is expected; after it, nothing.
  if (ssl && extra > 0) say("unexpected " + std::to_string(extra));
}

// ---- The link ------------------------------------------------------------------

bool sendFrame(SSL* ssl, int fd, const Event& ev, std::string& err) {
  // The frame lives on the stack, which is enough because writeAll returns only once it is written
  // or has failed.
  frame f;
  encode(ev, f.data());
  return writeAll(ssl, fd, f.data(), f.size(), err);
}

// Shared by the options and the command lines. Hexadecimal is accepted so that a field can be
// given as a bit pattern; the result is unchanged when the text is refused.
bool parseInt(std::string_view s, int32_t& out) {
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text has to be used up, and the upper bound is the unsigned one, so 0x80000000
  // passes.
  if (ec != std::errc{} || end != s.data() + s.size() || v < INT32_MIN || v > UINT32_MAX)
    return false;
  // Going through uint32_t keeps the low 32 bits: 0x80000000 becomes -2147483648.
  out = int32_t(uint32_t(v));
  return true;
}

bool parseKind(std::string_view s, frameKind& kind) {
  // Names are compared with every possible kind first; only a text that matches none is read as a
  // number.
  for (int k = 0; k < 256; ++k) {
    if (s == kindName(frameKind(k))) {
      kind = frameKind(k);
      return true;
    }
  }
  int32_t v = 0;
  // A kind has to fit one byte, so 300 is refused, while 0x10 is taken as 16.
  if (!parseInt(s, v) || v < 0 || v > 255) return false;
  kind = frameKind(v);
  return true;
}

// The results are views into the caller's text, which has to outlive them. Carriage return counts
// as a blank, so lines with Windows endings work: " sleep  5\r" gives "sleep" and "5".
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    // The last word has no blank after it; find_first_of then returns npos, and the minimum turns
    // that into the rest of the line.
    const size_t end = std::min(line.find_first_of(" \t\r"), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

bool parseHex(std::string_view s, std::vector<uint8_t>& out) {
  // Digits come in pairs, and an empty text is no byte at all.
  if (s.empty() || s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint8_t b = 0;
    const auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
    // For "1g" from_chars succeeds after one digit, so the end has to be checked as well. "0aFF"
    // gives 10 and 255.
    if (ec != std::errc{} || end != s.data() + i + 2) return false;
    out.push_back(b);
  }
  return true;
}

// runLink leaves the link on close. After wait it is the new resumeAt that holds back further
// commands.
enum class step { next, wait, close };

// Runs one command line.
step command(std::string_view line, SSL* ssl, int fd, clock_::time_point& resumeAt) {
  // Each form tests its word count before touching w[1] or w[2], and its arguments in the same
  // condition. A known name with a bad argument therefore falls through to "bad command", and the
  // link goes on.
  const auto w = words(line);
  if (w.empty() || w[0].starts_with("#")) return step::next;
  int32_t ms = 0;
  if (w.size() == 2 && w[0] == "sleep" && parseInt(w[1], ms) && ms >= 0) {
    // Only sets the time for the next command; heartbeats and reading continue in runLink.
    resumeAt = clock_::now() + std::chrono::milliseconds(ms);
    return step::wait;
  }
  if (w.size() == 2 && w[0] == "stall" && parseInt(w[1], ms) && ms >= 0) {
    // Blocks right here, which is the difference from sleep: no frame is sent or read until it
    // returns.
    sleepMs(ms);
    return step::next;
  }
  std::vector<uint8_t> bytes;
  if (w.size() == 2 && w[0] == "raw" && parseHex(w[1], bytes)) {
    std::string err;
    // Queued raw lines that follow one another go out back to back. A heartbeat can come between
    // two pieces once a sleep, or an empty queue, lets the loop move on.
    return writeAll(ssl, fd, bytes.data(), bytes.size(), err) ? step::next : step::close;
  }
  if (w.size() == 1 && w[0] == "close") return step::close;
  Event ev;
  // Tried last, for lines such as "kindKey 65 1". If a later word fails, ev may be half filled,
  // but it is then dropped.
  if (w.size() == 3 && parseKind(w[0], ev.Kind) && parseInt(w[1], ev.A) && parseInt(w[2], ev.B)) {
    std::string err;
    return sendFrame(ssl, fd, ev, err) ? step::next : step::close;
  }
  say("bad command " + std::string(line));
  return step::next;
}

// The paired link: heartbeats, commands, received frames printed.
void runLink(SSL* ssl, int fd) {
  // The zero point of every MS figure printed on this link.
  const auto start = clock_::now();
  std::string err;
  // The third field packs the screen, width in the upper 16 bits and height in the lower: 1440x900
  // gives 1440 * 65536 + 900 = 94372740.
  const Event beat{kindHeartbeat, heartbeatMagic + opt.side, (opt.width << 16) | opt.height};
  if (opt.halfFrame) {
    frame f;
    encode(beat, f.data());
    // Returning right after these four bytes makes main close the socket, so the other side is
    // left with an incomplete frame.
    writeAll(ssl, fd, f.data(), 4, err);
    return;
  }
  // A copy for this link, as lines are removed when they run; the next connection starts the
  // script again from the top.
  std::deque<std::string> script(opt.script.begin(), opt.script.end());
  auto nextBeat = start;
  auto resumeAt = start;
  // Received bytes that do not yet make a whole frame stay here from turn to turn.
  std::vector<uint8_t> rx;
  uint64_t received = 0;
  bool reading = !opt.noRead;
  for (;;) {
    // The clock is compared with resumeAt before each line, so a sleep stops the commands behind
    // it at once. Standard input gets its turn only when the script has run out.
    while (clock_::now() >= resumeAt && (!script.empty() || !in.lines.empty())) {
      std::deque<std::string>& from = script.empty() ? in.lines : script;
      // Copied before the pop, because command works on views into this string and may itself
      // wait, which can add lines to the same queue.
      const std::string line = from.front();
      from.pop_front();
      if (command(line, ssl, fd, resumeAt) == step::close) return;
    }
    auto now = clock_::now();
    if (!opt.noHeartbeat && now >= nextBeat) {
      if (!sendFrame(ssl, fd, beat, err)) return;
      // Counting from the planned time keeps the rhythm: due at 700 and sent at 710, the next is
      // at 1050. Sent only at 1100, 1050 is already past and the next is at 1450.
      nextBeat += heartbeatPeriod;
      if (nextBeat <= now) nextBeat = now + heartbeatPeriod;  // fell behind: no burst
    }
    // Wake for the next heartbeat, the end of a sleep, a frame or a command.
    auto until = clock_::now() + stepLimit;
    if (!opt.noHeartbeat) until = std::min(until, nextBeat);
    // A sleep that is over must not count, or the wait would end at once on every turn.
    if (resumeAt > clock_::now()) until = std::min(until, resumeAt);
    // Bytes TLS already holds after a cut-short burst never show on the
    // socket: read them without waiting.
    if (!reading || SSL_has_pending(ssl) != 1) {
      short seen = 0;
      // With reading off, unread bytes would keep POLLIN set and the loop would spin. POLLRDHUP
      // shows only that the other side has closed.
      const short events = reading ? short(POLLIN) : short(POLLRDHUP);
      // Commands wait while a sleep runs; otherwise the queues are empty here.
      if (!waitFd(fd, events, until, &seen, resumeAt <= clock_::now())) {
        // A false result with standard input still open is just the deadline: a heartbeat is due
        // or a sleep is over.
        if (in.ended) return;
        continue;
      }
      if (seen == 0) continue;  // a command came
      if (!reading) return;     // the other side hung up
    }
    // The limit is tested between reads, so a burst can run past 16384 by less than one buffer.
    for (size_t burst = 0; burst < readBurst;) {
      uint8_t buf[4096];
      size_t moved = 0;
      ERR_clear_error();
      const int r = SSL_read_ex(ssl, buf, sizeof buf, &moved);
      if (r != 1) {
        // TLS has nothing more for now, so the frames collected so far are handled. Any other
        // reason means that the link is over.
        if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) break;
        return;
      }
      rx.insert(rx.end(), buf, buf + moved);
      burst += moved;
    }
    size_t used = 0;
    // used never exceeds the size, so the subtraction cannot wrap. Two and a half frames give two
    // turns and leave the half for later bytes to complete.
    for (; rx.size() - used >= frameSize; used += frameSize) {
      const Event ev = decode(rx.data() + used);
      ++received;
      // With --count 100, 250 frames print at 100 and 200 only.
      if (opt.countEvery > 0 && received % uint64_t(opt.countEvery) != 0) continue;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_::now() - start);
      if (opt.countEvery > 0) {
        say("counted " + std::to_string(received) + " " + std::to_string(ms.count()));
        continue;
      }
      say(std::string(kindName(ev.Kind)) + " " + std::to_string(ev.A) + " " + std::to_string(ev.B) +
          " " + std::to_string(ms.count()));
    }
    // One erase after the loop moves the remainder once instead of once per frame.
    rx.erase(rx.begin(), rx.begin() + std::ptrdiff_t(used));
    // Tested after the whole burst, so more than N frames may have been printed by then. From here
    // on the loop writes but no longer reads.
    if (reading && opt.stallAfter > 0 && received >= uint64_t(opt.stallAfter)) {
      reading = false;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_::now() - start);
      say("stalled " + std::to_string(ms.count()));
    }
  }
}

// ---- One connection --------------------------------------------------------------

// Everything before the link: TLS, the exchange and the confirmation, with
// the misbehaviour asked for. Returns when the connection is to be closed.
void serve(SSL_CTX* ctx, int fd) {
  say("accepted");
  // The connection is accepted but never answered; the null pointer selects plain socket reads.
  if (opt.silentAccept) return awaitHangUp(nullptr, fd);
  if (opt.garbage) {
    // The result does not matter: sent or not, the next step is to wait for the other side to
    // leave.
    [[maybe_unused]] const ssize_t n = ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    return awaitHangUp(nullptr, fd);
  }
  // Declared before the first step that can fail, so each return below frees it. It does not close
  // fd, which main does after serve.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_accept_state(ssl.get());
  std::string err;
  // The first call that exchanges TLS bytes; the client's ALPN list is judged inside it.
  if (!drive(ssl.get(), fd, clock_::now() + stepLimit, [&] { return SSL_accept(ssl.get()); }, err))
    return say("failed " + err);

  key32 exporter;
  const std::string_view label = pairingExporter;
  // Derived from the TLS session's secrets, so the other end of the same session gets the same
  // value and another session a different one.
  if (SSL_export_keying_material(ssl.get(), exporter.data(), exporter.size(), label.data(),
                                 label.size(), nullptr, 0, 0) != 1)
    return say("failed " + sslText());
  messageA a;
  if (!readExact(ssl.get(), fd, a.data(), a.size(), err)) return say("failed " + err);
  auto answer = answerPairing(opt.code, exporter, a);
  // A refused exchange and a technical failure print different lines, so a test can tell them
  // apart.
  if (!answer) return say(isPairingFailed(answer.error()) ? "rejected message-a" : "failed " + answer.error().text);

  // The spoilt values overwrite a copy; the answer itself stays intact.
  key32 b = answer->messageB;
  if (opt.identityB) b.fill(0);
  if (opt.noncanonicalB) b.fill(0xFF);
  // --short-b holds back the last byte, so 31 of the 32 are sent.
  if (!writeAll(ssl.get(), fd, b.data(), opt.shortB ? b.size() - 1 : b.size(), err))
    return say("failed " + err);
  // Returning closes at once, so the other side meets the end in the middle of the message. The
  // two spoilt encodings are complete messages, so there this side waits to see how they are
  // received.
  if (opt.shortB) return;
  if (opt.identityB || opt.noncanonicalB) return awaitHangUp(ssl.get(), fd);

  key32 tag;
  if (!readExact(ssl.get(), fd, tag.data(), tag.size(), err)) return say("failed " + err);
  const auto expected = confirmationTag(answer->key, exporter, initiatorLabel);
  // Checked before this side's tag is sent, so a side that fails gets no tag in return.
  // CRYPTO_memcmp takes equally long wherever the first difference lies.
  if (!expected || CRYPTO_memcmp(tag.data(), expected->data(), tag.size()) != 0)
    return say("rejected tag");
  if (opt.lateTagMs > 0) sleepMs(opt.lateTagMs);
  // The two directions use different labels, so a tag sent back unchanged would not pass as the
  // other side's.
  auto mine = confirmationTag(answer->key, exporter, responderLabel);
  if (!mine) return say("failed " + mine.error().text);
  // Changing one bit is enough to make the tag differ while its length stays right; byte 0 is the
  // default.
  if (opt.wrongTag) (*mine)[size_t(opt.wrongTagByte)] ^= 1;
  if (!writeAll(ssl.get(), fd, mine->data(), mine->size(), err)) return say("failed " + err);
  if (opt.wrongTag) return awaitHangUp(ssl.get(), fd);
  say("paired");
  // Frames start only after both tags have gone through.
  runLink(ssl.get(), fd);
}

// ---- Start --------------------------------------------------------------------------

bool parse(int argc, char** argv) {
  // Writes straight into opt, so a false return can leave it half filled; main then exits without
  // using it.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    const std::string_view v = hasValue ? argv[i + 1] : "";
    int32_t n = 0;
    // The result tells whether the name matched, which stops the || chain at the one field it set.
    auto flag = [&](std::string_view name, bool& field) {
      if (a != name) return false;
      field = true;
      return true;
    };
    if (a == "--help") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (flag("--stdin", opt.useStdin) || flag("--no-alpn", opt.noAlpn) ||
        flag("--tls12", opt.tls12) || flag("--garbage", opt.garbage) ||
        flag("--silent-accept", opt.silentAccept) || flag("--short-b", opt.shortB) ||
        flag("--identity-b", opt.identityB) || flag("--noncanonical-b", opt.noncanonicalB) ||
        flag("--wrong-tag", opt.wrongTag) || flag("--half-frame", opt.halfFrame) ||
        flag("--no-heartbeat", opt.noHeartbeat) || flag("--no-read", opt.noRead))
      continue;
    if (!hasValue) return false;
    // The value is skipped before the name is known, so it is never taken for an option itself,
    // even if it begins with dashes.
    ++i;
    if (a == "--listen") {
      opt.listen = v;
    } else if (a == "--code") {
      opt.code = v;
    } else if (a == "--port" && parseInt(v, n) && n >= 0 && n <= 65535) {
      // Narrowing comes after the range test; 70000 would otherwise turn into port 4464.
      opt.port = uint16_t(n);
    } else if (a == "--side" && parseInt(v, n) && n >= -2 && n <= 3) {
      opt.side = n;
    } else if (a == "--count" && parseInt(v, n) && n > 0) {
      opt.countEvery = n;
    } else if (a == "--wrong-tag-byte" && parseInt(v, n) && n >= 0 && n < 32) {
      // Implies --wrong-tag, so the two need not be given together.
      opt.wrongTag = true;
      opt.wrongTagByte = n;
    } else if (a == "--stall-after" && parseInt(v, n) && n > 0) {
      opt.stallAfter = n;
    } else if (a == "--late-tag" && parseInt(v, n) && n >= 0) {
      opt.lateTagMs = n;
    } else if (a == "--screen") {
      const size_t x = v.find('x');
      int32_t w = 0, h = 0;
      if (x == std::string_view::npos || !parseInt(v.substr(0, x), w) ||
          !parseInt(v.substr(x + 1), h) || !screen{w, h}.valid())
        return false;
      // Stored only after both numbers parse and the pair passes the screen check.
      opt.width = w;
      opt.height = h;
    } else if (a == "--script") {
      std::ifstream f{std::string(v)};
      if (!f) return false;
      // Appends, so several scripts run in the order given.
      for (std::string line; std::getline(f, line);) opt.script.push_back(line);
    } else {
      return false;
    }
  }
  return true;
}

int listenOn() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opt.port);
  if (inet_pton(AF_INET, opt.listen.c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_REUSEADDR lets a restarted peer bind its port while old connections on it are still in
  // TIME_WAIT.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
    return -1;
  socklen_t len = sizeof addr;
  // With port 0 the system picks the port, so the real one has to be asked for. The line comes
  // after listen, so a test may connect as soon as it reads it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  say("listening " + std::to_string(ntohs(addr.sin_port)));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection that the other side has closed would otherwise kill the process; with
  // the signal ignored, the write fails and is handled as an error.
  signal(SIGPIPE, SIG_IGN);
  if (!parse(argc, argv)) {
    std::fputs(usage, stderr);
    return 2;
  }
  SSL_CTX* ctx = makeContext();
  if (ctx == nullptr) {
    std::fprintf(stderr, "quillmere-peer: TLS set-up failed: %s\n", sslText().c_str());
    return 1;
  }
  const int listener = listenOn();
  if (listener < 0) {
    std::fprintf(stderr, "quillmere-peer: cannot listen on %s:%u: %s\n", opt.listen.c_str(),
                 unsigned(opt.port), std::strerror(errno));
    return 1;
  }
  const auto forever = clock_::time_point::max();
  // Ends the program's normal run when standard input ends; without --stdin it has no such end.
  while (waitFd(listener, POLLIN, forever)) {
    // The socket must be non-blocking, as drive relies on TLS calls returning "want read" instead
    // of blocking. A failed accept, such as a client already gone, just goes back to waiting.
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    // Frames are small and timed, so they leave at once instead of waiting to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Further clients wait in the listen queue until this returns.
    serve(ctx, fd);
    ::close(fd);  // no TLS closure alert, as the program expects
    say("closed");
  }
  SSL_CTX_free(ctx);
  ::close(listener);
  return 0;
}
