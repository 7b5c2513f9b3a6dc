// A program of this build run as a child process: its standard output read
// line by line with time limits, its standard input written when asked for,
// signals sent to it, its exit awaited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::test_support {

// What the child reads on its standard input.
enum class childInput {
  none,   // /dev/null
  piped,  // what write() sends, until closeInput()
};

class childProcess {
 public:
  // Starts args[0] with the rest as its arguments; a start failure fails the
  // current test.
  explicit childProcess(std::vector<std::string> args, childInput input = childInput::none);
  ~childProcess();  // terminates it if it still runs
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  // The next printed line; nothing once `limit` has passed or the output ended.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Reads lines until one starts with `prefix` and returns it; the lines
  // before it are dropped.
  std::optional<std::string> waitFor(std::string_view prefix,
                                     std::chrono::milliseconds limit = std::chrono::seconds(15));
  // All of `text` to its standard input; false once it no longer reads it.
  bool write(std::string_view text);
  // Ends its standard input, as a closed terminal would.
  void closeInput();
  void signal(int sig);
  // Its process id while it runs (for /proc), else -1.
  pid_t pid() const { return pid_; }
  // The exit status once it has exited within `limit` (-1 when a signal ended it).
  std::optional<int> exitCode(std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  int in_ = -1;   // its standard input, when piped
  int out_ = -1;  // its standard output
  std::string buffered_;
};

}  // namespace quillmere::test_support
