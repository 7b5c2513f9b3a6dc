/*
 * Runs the peer as a child process and talks to it in lines. The constructor waits for the port
 * the peer announces, send() adds the newline that ends a command, and stop() escalates from end
 * of input to signals.
 */
#include "support/peer_process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace quillmere::test_support {
namespace {

std::vector<std::string> peerArguments(std::vector<std::string> options) {
  std::vector<std::string> args = {QUILLMERE_PEER, "--port", "0", "--stdin"};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

}  // namespace

peerProcess::peerProcess(std::vector<std::string> options)
    : child_(peerArguments(std::move(options)), childInput::piped) {
  const auto first = waitFor("listening ");
  if (!first) {
    ADD_FAILURE() << "the peer did not start listening";
    return;
  }
  // The prefix "listening " is 10 characters long, so "listening 40123" gives port 40123.
  port_ = uint16_t(std::stoi(first->substr(10)));
}

peerProcess::~peerProcess() { stop(); }

void peerProcess::send(std::string_view command) {
  std::string text(command);
  text += '\n';
  if (!child_.write(text)) ADD_FAILURE() << "the peer no longer reads its input";
}

void peerProcess::stop() {
  // It exits at the end of its input; a peer that lingers is ended.
  constexpr std::chrono::seconds grace(5);
  child_.closeInput();
  if (child_.exitCode(grace)) return;
  child_.signal(SIGTERM);
  if (child_.exitCode(grace)) return;
  child_.signal(SIGKILL);
  child_.exitCode(grace);
}

}  // namespace quillmere::test_support
