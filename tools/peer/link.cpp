// The test peer's link loop: commands from the script and standard input,
// a heartbeat every 350 ms, and the frames that arrive, read in bursts.
#include "link.h"

#include <charconv>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "base/event.h"
#include "edge/edge.h"

namespace quillmere::peer {
namespace {

using namespace std::chrono_literals;

constexpr auto heartbeatPeriod = 350ms;
// Bytes of frames read in one turn of the link loop before they are printed
// and heartbeats and commands get their turn: a sender faster than this side
// would otherwise never let a read-until-empty loop end.
constexpr size_t readBurst = 16 * 1024;

bool sendFrame(connection& c, const Event& ev, std::string& err) {
  frame f;
  encode(ev, f.data());
  return c.writeAll(f.data(), f.size(), err);
}

bool parseKind(std::string_view s, frameKind& kind) {
  for (int k = 0; k < 256; ++k) {
    if (s == kindName(frameKind(k))) {
      kind = frameKind(k);
      return true;
    }
  }
  int32_t v = 0;
  if (!parseInt(s, v) || v < 0 || v > 255) return false;
  kind = frameKind(v);
  return true;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    const size_t end = std::min(line.find_first_of(" \t\r"), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

bool parseHex(std::string_view s, std::vector<uint8_t>& out) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint8_t b = 0;
    const auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
    if (ec != std::errc{} || end != s.data() + i + 2) return false;
    out.push_back(b);
  }
  return true;
}

enum class step { next, wait, close };

class linkLoop {
 public:
  linkLoop(connection& c, const options& opt, numberedStream& stream)
      : c_(c),
        opt_(opt),
        stream_(stream),
        beat_{kindHeartbeat, heartbeatMagic + opt.side, (opt.width << 16) | opt.height},
        script_(opt.script.begin(), opt.script.end()),
        reading_(!opt.noRead) {}

  void run() {
    if (opt_.halfFrame) {
      frame f;
      encode(beat_, f.data());
      std::string err;
      c_.writeAll(f.data(), 4, err);
      return;
    }
    for (;;) {
      if (!runCommands() || !heartbeat() || !streamGroup()) return;
      const woke w = await();
      if (w == woke::end) return;
      if (w == woke::again) continue;
      // Frames that came in with the end are still whole frames.
      const bool open = readFrames();
      takeFrames();
      if (!open) return;
    }
  }

 private:
  // What a wait came to: go round again, frames to read, or the link's end.
  enum class woke { again, frames, end };

  // Runs one command line.
  step command(std::string_view line) {
    const auto w = words(line);
    if (w.empty() || w[0].starts_with("#")) return step::next;
    int32_t ms = 0;
    if (w.size() == 2 && w[0] == "sleep" && parseInt(w[1], ms) && ms >= 0) {
      resumeAt_ = clock_::now() + std::chrono::milliseconds(ms);
      return step::wait;
    }
    if (w.size() == 2 && w[0] == "stall" && parseInt(w[1], ms) && ms >= 0) {
      c_.in.sleep(ms);
      return step::next;
    }
    std::vector<uint8_t> bytes;
    if (w.size() == 2 && w[0] == "raw" && parseHex(w[1], bytes)) {
      std::string err;
      return c_.writeAll(bytes.data(), bytes.size(), err) ? step::next : step::close;
    }
    if (w.size() == 2 && w[0] == "stream" && parseInt(w[1], ms) && ms >= 0) {
      stream_.period = std::chrono::milliseconds(ms);
      if (ms == 0) say("streamed " + std::to_string(stream_.groups));
      return step::next;
    }
    if (w.size() == 1 && w[0] == "close") return step::close;
    Event ev;
    if (w.size() == 3 && parseKind(w[0], ev.Kind) && parseInt(w[1], ev.A) && parseInt(w[2], ev.B)) {
      std::string err;
      return sendFrame(c_, ev, err) ? step::next : step::close;
    }
    say("bad command " + std::string(line));
    return step::next;
  }

  // The script's lines first, then standard input's, until a sleep; false
  // when one closes the link.
  bool runCommands() {
    while (clock_::now() >= resumeAt_ && (!script_.empty() || !c_.in.lines().empty())) {
      std::deque<std::string>& from = script_.empty() ? c_.in.lines() : script_;
      const std::string line = from.front();
      from.pop_front();
      if (command(line) == step::close) return false;
    }
    return true;
  }

  // A heartbeat when one is due; false when it cannot be written.
  bool heartbeat() {
    const auto now = clock_::now();
    if (opt_.noHeartbeat || now < nextBeat_) return true;
    std::string err;
    if (!sendFrame(c_, beat_, err)) return false;
    nextBeat_ += heartbeatPeriod;
    if (nextBeat_ <= now) nextBeat_ = now + heartbeatPeriod;  // fell behind: no burst
    return true;
  }

  // The stream's next group when one is due, after a take-over on a link
  // that has had none; false when it cannot be written.
  bool streamGroup() {
    const auto now = clock_::now();
    if (stream_.period.count() == 0 || now < nextGroup_) return true;
    std::string err;
    if (!tookControl_ && !sendFrame(c_, Event{kindTakeControl}, err)) return false;
    tookControl_ = true;
    const int32_t n = stream_.groups++;
    const int32_t k = 65 + n % 26, b = n % 3;
    for (const Event& ev : {Event{kindKey, k, 1}, Event{kindButton, b, 1}, Event{kindMove, n, 0},
                            Event{kindButton, b, 0}, Event{kindKey, k, 0}})
      if (!sendFrame(c_, ev, err)) return false;
    nextGroup_ = now + stream_.period;
    return true;
  }

  // Wakes for the next heartbeat or group, the end of a sleep, a frame or a
  // command.
  woke await() {
    auto until = clock_::now() + stepLimit;
    if (!opt_.noHeartbeat) until = std::min(until, nextBeat_);
    if (stream_.period.count() > 0) until = std::min(until, nextGroup_);
    if (resumeAt_ > clock_::now()) until = std::min(until, resumeAt_);
    // Bytes TLS already holds after a cut-short burst never show on the
    // socket: read them without waiting.
    if (reading_ && SSL_has_pending(c_.ssl) == 1) return woke::frames;
    short seen = 0;
    const short events = reading_ ? short(POLLIN) : short(POLLRDHUP);
    // Commands wait while a sleep runs; otherwise the queues are empty here.
    if (!c_.in.wait(c_.fd, events, until, &seen, resumeAt_ <= clock_::now()))
      return c_.in.ended() ? woke::end : woke::again;
    if (seen == 0) return woke::again;  // a command came
    if (!reading_) return woke::end;    // the other side hung up
    return woke::frames;
  }

  // One burst of what TLS has; false when the connection failed or ended.
  bool readFrames() {
    for (size_t burst = 0; burst < readBurst;) {
      uint8_t buf[4096];
      size_t moved = 0;
      ERR_clear_error();
      const int r = SSL_read_ex(c_.ssl, buf, sizeof buf, &moved);
      if (r != 1) return SSL_get_error(c_.ssl, r) == SSL_ERROR_WANT_READ;
      rx_.insert(rx_.end(), buf, buf + moved);
      burst += moved;
    }
    return true;
  }

  // Prints (or counts) every whole frame read so far, then stops reading
  // once --stall-after's number has arrived.
  void takeFrames() {
    size_t used = 0;
    for (; rx_.size() - used >= frameSize; used += frameSize) {
      const Event ev = decode(rx_.data() + used);
      ++received_;
      if (opt_.countEvery > 0 && received_ % uint64_t(opt_.countEvery) != 0) continue;
      if (opt_.countEvery > 0) {
        say("counted " + std::to_string(received_) + " " + std::to_string(sinceStart()));
        continue;
      }
      say(std::string(kindName(ev.Kind)) + " " + std::to_string(ev.A) + " " + std::to_string(ev.B) +
          " " + std::to_string(sinceStart()));
    }
    rx_.erase(rx_.begin(), rx_.begin() + std::ptrdiff_t(used));
    if (reading_ && opt_.stallAfter > 0 && received_ >= uint64_t(opt_.stallAfter)) {
      reading_ = false;
      say("stalled " + std::to_string(sinceStart()));
    }
  }

  int64_t sinceStart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_::now() - start_).count();
  }

  connection& c_;
  const options& opt_;
  numberedStream& stream_;
  const Event beat_;
  const clock_::time_point start_ = clock_::now();
  clock_::time_point nextBeat_ = start_;
  clock_::time_point resumeAt_ = start_;
  clock_::time_point nextGroup_ = start_;
  bool tookControl_ = false;
  std::deque<std::string> script_;
  std::vector<uint8_t> rx_;
  uint64_t received_ = 0;
  bool reading_;
};

}  // namespace

void runLink(connection& c, const options& opt, numberedStream& stream) {
  linkLoop(c, opt, stream).run();
}

}  // namespace quillmere::peer
