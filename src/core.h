// Foundation and sharing engine: events and frames, settings, the one engine
// record with its lock, control switching, links and the network task.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "edge.h"
#include "pointer.h"

namespace quillmere {

// ---- Errors -------------------------------------------------------------

// An error carries the sentence shown to the user; `tag` gives identity to
// the few errors that callers must recognise without reading the text.
struct errorTag {};
struct error {
  std::string text;
  const errorTag* tag = nullptr;
};
template <class T = void>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(std::string text) {
  return std::unexpected(error{std::move(text)});
}

using timePoint = std::chrono::steady_clock::time_point;
using clockFn = std::function<timePoint()>;

// ---- Events and the wire frame -----------------------------------------

enum : uint8_t {
  kindHeartbeat = 0,
  kindTakeControl = 1,
  kindRelease = 2,
  kindKey = 3,
  kindMove = 4,
  kindButton = 5,
  kindWheel = 6,
  kindStopSending = 7,
  kindPosition = 8,
};

struct Event {
  uint8_t Kind = 0;
  int32_t A = 0;
  int32_t B = 0;
  bool operator==(const Event&) const = default;
};

constexpr size_t frameSize = 9;
using frame = std::array<uint8_t, frameSize>;

// The largest motion or wheel step a frame carries, either sign: the peer
// refuses 32768 in either direction.
constexpr int32_t maxDelta = 32767;
inline bool inDelta(int64_t v) { return v >= -maxDelta && v <= maxDelta; }

// Big-endian: Kind, then A, then B.
void encode(const Event& ev, uint8_t* out);
Event decode(const uint8_t* in);
const char* kindName(uint8_t kind);  // "kindMove", or "kind(42)" style for others

// ---- Settings ------------------------------------------------------------

struct Config {
  int64_t Layout = 0;
  std::string Host;
  std::string Secret;
  bool Swap = false;
  int64_t PointerSpeed = 0;
  bool operator==(const Config&) const = default;
};

// Exactly six ASCII digits.
bool valid(std::string_view code);
// Equal texts when ASCII letters are compared without case (the readers'
// rule for member names).
bool equalsFolded(std::string_view a, std::string_view b);
// A private, link-local or loopback IPv4 literal (dotted, or ::ffff: mapped).
bool localOnly(std::string_view host);
// The IPv4 address a host text carries, when it passes localOnly-style
// parsing (dotted or IPv4-mapped), in dotted form; empty otherwise.
std::string ipv4Text(std::string_view host);

// Protects the pairing code at rest, per user.
class protector {
 public:
  virtual ~protector() = default;
  virtual result<std::string> protect(std::string_view plain) = 0;
  virtual result<std::string> unprotect(std::string_view sealed) = 0;
};
// The native form: libsodium secretbox under a random key kept in a 0600
// file next to the settings, created on first use.
std::unique_ptr<protector> fileKeyProtector(std::filesystem::path keyFile);

// The user's configuration directory joined with Quillmere/settings.json.
std::filesystem::path configPath();
// A path as UTF-8 text, for messages.
std::string pathText(const std::filesystem::path& p);

struct settingsFile {
  std::filesystem::path path;
  protector* protect;
};
// The byte-exact file form, with the code in protected form.
result<std::string> encodeConfig(const Config& cfg, protector& p);
// The reading rules of the file; never fails (malformed text gives zero).
Config decodeConfig(std::string_view text, protector& p);
Config readConfig(const settingsFile& file);
result<> save(const settingsFile& file, const Config& cfg);

// ---- Queues -------------------------------------------------------------

// A fixed-room FIFO without heap use after construction; callers lock.
template <class T, size_t Room>
class ring {
 public:
  bool put(const T& v) {
    if (count_ == Room) return false;
    items_[(head_ + count_) % Room] = v;
    ++count_;
    return true;
  }
  bool take(T& v) {
    if (count_ == 0) return false;
    v = items_[head_];
    head_ = (head_ + 1) % Room;
    --count_;
    return true;
  }
  size_t size() const { return count_; }
  void clear() { head_ = count_ = 0; }

 private:
  std::array<T, Room> items_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

// ---- Links ----------------------------------------------------------------

// One authenticated connection as the engine sees it: the out queue, the done
// signal, and the way to close the connection. The writer task waits on it.
class link {
 public:
  static constexpr size_t room = 2048;
  explicit link(std::function<void()> closeConnection);

  bool put(const Event& ev);  // never waits; false when full
  void raiseDone();           // once; wakes the writer
  bool done() const;
  size_t queued() const;

  // Writer side: waits until an event is queued (and takes it), done is
  // raised, or the deadline passes. Done wins over a waiting event.
  enum class wake { event, done, deadline };
  wake wait(timePoint deadline, Event& ev);

  void closeConnection() const { close_(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ring<Event, room> out_;
  bool done_ = false;
  std::function<void()> close_;
};

// ---- Pairing retry limit ----------------------------------------------------

// Pairing failures since the last reset and the time before which no attempt
// starts (a zero `until` is never in the future).
struct retryLimit {
  int failures = 0;
  timePoint until{};
  void failed(timePoint now, std::chrono::milliseconds lockout);  // linkTiming::lockout
  bool blocked(timePoint now) const { return now < until; }
};

// ---- Engine ---------------------------------------------------------------

// What the shown status offers: nothing to switch (not ready or no peer),
// connected with control here, sending, receiving.
enum : int { modeIdle = 0, modeLocal = 1, modeSending = 2, modeReceiving = 3 };

struct snapshotResult {
  Config cfg;
  std::string status;
  int mode = modeIdle;
};

// Key and button codes: keys 0..255, buttons 512..516.
class codeSet {
 public:
  static bool inRange(int32_t code) { return (code >= 0 && code < 256) || (code >= 512 && code < 517); }
  bool has(int32_t code) const { return inRange(code) && bits_[slot(code)]; }
  void add(int32_t code) { if (inRange(code)) { count_ += !bits_[slot(code)]; bits_[slot(code)] = true; } }
  void remove(int32_t code) { if (inRange(code)) { count_ -= bits_[slot(code)]; bits_[slot(code)] = false; } }
  bool empty() const { return count_ == 0; }
  void clear() { bits_ = {}; count_ = 0; }

 private:
  static size_t slot(int32_t code) { return code < 256 ? size_t(code) : size_t(code - 512 + 256); }
  std::array<bool, 261> bits_{};
  int count_ = 0;
};

// Keys whose press was withheld; `forwarded` says whether their further
// events still go to the peer.
class swallowedSet {
 public:
  bool has(int32_t code) const { return present_.has(code); }
  bool forwarded(int32_t code) const { return forwarded_.has(code); }
  void enter(int32_t code, bool forward) {
    present_.add(code);
    if (forward) forwarded_.add(code); else forwarded_.remove(code);
  }
  void erase(int32_t code) { present_.remove(code); forwarded_.remove(code); }
  void stopForwarding() { forwarded_.clear(); }
  bool empty() const { return present_.empty(); }
  void clear() { present_.clear(); forwarded_.clear(); }

 private:
  codeSet present_;
  codeSet forwarded_;
};

extern const char* const statusWaiting;      // "等待另一台电脑连接"
extern const char* const statusConnecting;   // "正在等待连接…"
extern const char* const statusDropped;      // "连接已断开 · 本机可用"
extern const char* const statusPairFailed;   // "配对失败 · 请核对配对码"
extern const char* const statusLockedOut;    // "配对连续失败 5 次 · 请稍后重试"
extern const char* const statusCheckMac;     // "请检查 Mac 权限和连接状态"
extern const char* const statusUnreachable;  // "无法连接 %s · 正在重试"
extern const char* const errBadSettings;     // "请填写 Mac 的局域网 IPv4 地址和 6 位数字配对码"

// What the engine needs from outside, handed in at construction.
struct engineDeps {
  std::function<void(const Event&)> emit;              // to the injection queue; called under the lock
  std::function<result<>(const Config&)> save;         // settings writer; called outside the lock
  clockFn now = [] { return std::chrono::steady_clock::now(); };
  timers* timer = nullptr;                             // pointer pipeline's one-shot timers
  // Closes a dropped link's connection away from the lock holder.
  std::function<void(std::shared_ptr<link>)> closeLater = {};  // default: a short detached thread
};

class engine {
 public:
  explicit engine(engineDeps deps);
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Fields in record order; all but the lock are guarded by `mu`.
  crossing edge;
  retryLimit limit;
  pointerState pointer;
  std::mutex mu;
  Config cfg;
  std::shared_ptr<link> peer;
  std::string status = statusWaiting;
  bool ready = false;
  bool sending = false;
  bool receiving = false;
  codeSet held;
  codeSet remoteHeld;
  swallowedSet swallowed;
  engineDeps deps;

  // Take the lock themselves.
  snapshotResult snapshot();
  result<> configure(const Config& next);
  void enable(bool on);
  void message(const Config& settings, std::string_view text);
  bool capture(const Event& ev);
  void action(bool restoreControl);
  bool receive(const link* from, const Event& ev);
  void resize(int32_t w, int32_t h);
  Event heartbeat();

  // Caller holds the lock.
  void drop();
  void toggle();
  void restore();
  void stopSending();
  void resetRemote();
  void trackRemote(const Event& ev);
  bool queue(const Event& ev);
  bool enqueue(const Event& ev);
  void advertise(const Event& ev);
  bool cross(int32_t x, int32_t y, int32_t dx, int32_t dy);
  bool sendMove(int32_t dx, int32_t dy);

  // Pointer pipeline (pointer.cpp). rawMove, changeSpeed and route take the lock
  // (changeSpeed twice, never across the save); the rest expect it held.
  void rawMove(int32_t dx, int32_t dy, bool absolute);
  void hookMove(int32_t dx, int32_t dy, bool rawAvailable);
  void addDelta(int32_t dx, int32_t dy);
  bool flushPointer();
  void useCompatibility();
  void resetPointer();
  // The settings side of a speed step: saves outside the lock and applies it
  // on success. Returns the new speed, or the save error (nothing changed).
  result<int64_t> changeSpeed(int step);
  sourceMode route();  // the current source, under the lock
};

// ---- Network task -------------------------------------------------------

class tcpConn;  // pairing.h

constexpr uint16_t peerPort = 47829;

// The link timing; the program always runs with the defaults.
struct linkTiming {
  std::chrono::milliseconds pause{1500};
  std::chrono::milliseconds dialLimit{2000};
  std::chrono::milliseconds heartbeatPeriod{350};
  std::chrono::milliseconds writeLimit{1200};
  std::chrono::milliseconds readLimit{1800};
  std::chrono::milliseconds pairingLimit{4000};
  std::chrono::milliseconds lockout{60000};
  uint16_t port = peerPort;
};

bool canTry(engine& e, timePoint now);  // caller holds the lock
// One attempt on a dialled connection with the settings copy; closes it.
void run(engine& e, std::shared_ptr<tcpConn> conn, const Config& cfg, const linkTiming& timing);
// The network task's body. Returns only once `stop` is requested (tests; the
// program passes a token that never fires); the request also cuts the pause.
void network(engine& e, const linkTiming& timing, std::stop_token stop);

// ---- Injection --------------------------------------------------------------

constexpr size_t injectionRoom = 4096;
// The injection queue: the engine's `emit` puts, the UI thread takes.
class injectionQueue {
 public:
  // Puts the event (or, when full, replaces everything waiting by one
  // kindRelease) and then calls `wake` once. Never waits for the consumer.
  void inject(const Event& ev, const std::function<void()>& wake);
  bool take(Event& ev);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  ring<Event, injectionRoom> q_;
};

// ---- Start-up -----------------------------------------------------------------

// What the platform hands the start-up sequence.
struct startUpSeams {
  settingsFile settings;       // read into the engine; configure writes it back
  std::function<void()> wake;  // an event waits in the injection queue; called under the engine lock
  // The desktop shell, run on the first thread once the network task is up; it
  // enables the engine when its input capture is in place and returns to end
  // the program.
  std::function<int(engine&, injectionQueue&)> shell;
};
// Creates the process-wide records, reads the settings, starts the network
// task and runs the shell; then ends the process with the shell's exit code
// without waiting for the network task.
[[noreturn]] void startUp(const startUpSeams& seams);

}  // namespace quillmere
