// For the targets whose first byte picks a reader: every reader once, with
// an empty object and an empty array (after a byte for a success status
// where the target reads a status next), so each reader runs from the seeds
// alone and fuzzing grows from there.

#include <string>

#include "fuzz/seeds/seed_writer.hpp"

namespace quillmarsh::fuzz {
namespace {

struct Picked {
  const char* target;
  int readers;
  bool status;  // a status byte follows the pick
};

void make_picks_seeds(SeedWriter& out) {
  const Picked picked[] = {
      {"actor_answers", 8, true},    {"actor_exchanges", 12, true}, {"exchange_answers", 11, false},
      {"stored_entries", 12, false}, {"custody_vault_ops", 5, false}, {"installed_files", 13, false},
      {"stored_state", 6, false},    {"signed_in_commands", 33, true},
  };
  for (const auto& p : picked) {
    for (int reader = 0; reader < p.readers; ++reader) {
      for (const char* body : {"{}", "[]"}) {
        // ' ' is below 0x80: a 200 answer.
        const std::string text = std::string(p.status ? " " : "") + body;
        out.write_picked(p.target, "made-pick-" + std::to_string(reader) + (body[0] == '{' ? "-object" : "-array"),
                         static_cast<std::uint8_t>(reader), text);
      }
    }
  }
}

const SeedMaker picks_seeds(make_picks_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
