#pragma once

// The broker helper's two modes, chosen by the command line: "--serve"
// alone serves the broker pipe; "--provision" with the foreground path, this
// program's installed path and the evidence path writes the installation
// evidence. Every failure is one line on standard error and exit code 1.

#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "broker-helper/src/broker_frames.hpp"
#include "broker-helper/src/pipe_server.hpp"

namespace quillmarsh::broker {

// Writes, verifies by reading back, and compares the evidence.
Outcome<void> run_provisioning(const std::string& foreground_path, const std::string& broker_helper_path,
                               const std::string& evidence_path);

// `args` counts the program path first. Returns the exit code.
int broker_helper_main(const std::vector<std::string>& args);

}  // namespace quillmarsh::broker
