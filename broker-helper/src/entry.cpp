/*
 * Turns the command line into one of two runs and its outcome into an exit code. Provisioning
 * builds the evidence, writes it and reads it back, and ends with 0 on success; serving hands
 * print_line and spawn_foreground_activation to the pipe loop and comes back only with the failure
 * that stopped it.
 */
#include "broker-helper/src/entry.hpp"

#include <algorithm>
#include <cstdio>

#include "broker-helper/src/foreground_activation.hpp"
#include "broker-helper/src/provisioning.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::broker {
namespace {

namespace pf = quillmarsh::platform;

// Writes by length, since a string_view need not end in a null character.
void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

int failed(std::string_view message) {
  print_line("Quillmarsh broker helper failed: " + std::string(message));
  return 1;
}

}  // namespace

Outcome<void> run_provisioning(const std::string& foreground_path, const std::string& broker_helper_path,
                               const std::string& evidence_path) {
  auto running = pf::current_executable_path();
  if (!running) return fail("Quillmarsh broker helper executable is unavailable");
  // Only this very program provisions itself: both paths must resolve, and
  // to the same file. A path that resolves to nothing is never "the same"
  // as another that resolves to nothing.
  auto running_canonical = pf::canonical_path(*running);
  auto argument_canonical = pf::canonical_path(broker_helper_path);
  if (!running_canonical || !argument_canonical || !pf::same_path(*running_canonical, *argument_canonical)) {
    return fail("Quillmarsh broker helper cannot provision another executable");
  }
  // The paths are recorded as given, not in the canonical form compared above; the pipe server
  // makes them canonical when it matches a peer.
  auto built = provision_broker_installation(foreground_path, broker_helper_path);
  if (!built) return unexpected(built.error());
  if (auto written = write_broker_installation_evidence(evidence_path, *built); !written) return written;
  // Goes through the same reader that serving uses at its start, so evidence that serving could
  // not load already fails here.
  auto read_back = installation::read_broker_installation_evidence(evidence_path, kEvidencePlatform);
  if (!read_back) return unexpected(read_back.error());
  if (!same_broker_installation_evidence(*read_back, *built)) {
    return fail("Quillmarsh broker installation evidence did not persist exactly");
  }
  return {};
}

int broker_helper_main(const std::vector<std::string>& args) {
  // Found anywhere, the flag selects provisioning, and its position is checked afterwards:
  // "--serve --provision" is thus reported as bad provisioning arguments, not as a missing mode.
  const bool provisioning = std::find(args.begin(), args.end(), "--provision") != args.end();
  if (provisioning) {
    if (args.size() != 5 || args[1] != "--provision") return failed("Quillmarsh broker provisioning arguments are invalid");
    auto done = run_provisioning(args[2], args[3], args[4]);
    return done ? 0 : failed(done.error().message);
  }
  if (args.size() != 2 || args[1] != "--serve") return failed("Quillmarsh broker helper mode is required");
  auto evidence_path = broker_installation_evidence_path();
  if (!evidence_path) return failed(evidence_path.error().message);
  // Returns only on failure, so the serving mode has no exit code 0.
  const Failure stopped = serve_broker_pipe(*evidence_path, print_line, spawn_foreground_activation);
  return failed(stopped.message);
}

}  // namespace quillmarsh::broker
