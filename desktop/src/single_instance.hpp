#pragma once

// One running instance per user: the first start serves a local pipe named
// after the application identifier; a later start finds it, hands over its
// command line and ends. Only processes of the same user are admitted on
// either side: the server's pipe refuses other users, and a starting
// program forwards nothing to a server run by someone else.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/result.hpp"
#include "quillmarsh/platform/local_pipe.hpp"

namespace quillmarsh::desktop {

// The pipe of one application identifier.
std::string single_instance_pipe_name(std::string_view application_id);

// The forwarded command line as it travels: the arguments' bytes, each as
// standard base64, in a JSON object.
std::string encode_forwarded_arguments(const std::vector<std::string>& args);
Outcome<std::vector<std::string>> decode_forwarded_arguments(std::string_view text);

class SingleInstanceServer {
 public:
  using Receiver = std::function<void(std::vector<std::string> args)>;

  explicit SingleInstanceServer(platform::PipeServer server) : server_(std::move(server)) {}
  ~SingleInstanceServer();
  SingleInstanceServer(const SingleInstanceServer&) = delete;
  SingleInstanceServer& operator=(const SingleInstanceServer&) = delete;

  // Starts taking forwarded command lines on a thread of its own; each one
  // goes to the receiver. Connections that came before wait until then.
  void start(Receiver receiver);
  void stop();

 private:
  void serve();
  platform::PipeServer server_;
  Receiver receiver_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Either this process is the one instance (it holds the server), or another
// instance took the command line (forwarded), or the start must end: the
// running instance did not take it (refused), or the channel cannot be made
// here (unavailable, with the reason). A program that cannot tell whether
// another instance runs never opens a second window.
struct SingleInstanceClaim {
  std::unique_ptr<SingleInstanceServer> server;
  bool forwarded = false;
  // Another instance serves the name but did not take the command line.
  bool refused = false;
  std::optional<std::string> unavailable;
};

SingleInstanceClaim claim_single_instance(std::string_view application_id, const std::vector<std::string>& args);

}  // namespace quillmarsh::desktop
