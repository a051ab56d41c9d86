#include "desktop/src/own_program.hpp"

#include <mutex>
#include <optional>

#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::desktop {

namespace {

struct Noted {
  std::once_flag once;
  std::optional<platform::ProgramFileIdentity> file;
};

Noted& noted() {
  // Never destroyed: a command task may still ask as the process ends.
  static auto* kept = new Noted;
  return *kept;
}

}  // namespace

void note_own_program_file() {
  auto& kept = noted();
  std::call_once(kept.once, [&kept] {
    if (auto file = platform::running_program_file()) kept.file = std::move(*file);
  });
}

bool own_program_file_replaced() {
  const auto& kept = noted();
  // Written once, before any command runs.
  return kept.file && platform::program_file_replaced(*kept.file);
}

}  // namespace quillmarsh::desktop
