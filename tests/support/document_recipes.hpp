#pragma once

// The curl recipes of the project's documents (README.md and docs/*.md),
// read out of them as a reader copies them, so that a test can run each one
// against the stand-in services exactly as written: a recipe that no longer
// matches what the stand-ins do fails that test instead of a reader.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::test_support {

struct DocumentRecipe {
  std::string document;  // its path under the checkout, e.g. "docs/development-stack.md"
  int line = 0;          // the line its command starts on
  std::string command;   // the command as one line, its continuations joined
};

// Every command in a code block of the documents under `checkout` that
// starts with `starts` ("curl " unless told), in document and line order.
std::vector<DocumentRecipe> read_document_recipes(const std::filesystem::path& checkout,
                                                  std::string_view starts = "curl ");

// The address path a recipe sends to (what follows its "<… address>"
// placeholder up to the next blank), or empty.
std::string recipe_route(const DocumentRecipe& recipe);

// `command` with each placeholder ("<actor address>", "<the code>", …)
// replaced by its value; throws std::runtime_error naming the first
// placeholder it has no value for, so a new placeholder in a document is
// seen.
std::string fill_recipe(const std::string& command, const std::map<std::string, std::string>& values);

struct RecipeAnswer {
  int status = -1;   // the HTTP status curl reports, or -1 when curl failed
  std::string body;  // what the service answered
};

// Runs `command` (a filled recipe) through /bin/sh in `folder`, as a reader
// runs it from the checkout, adding only curl's options to report the status.
RecipeAnswer run_recipe(const std::string& command, const std::filesystem::path& folder);

struct CommandAnswer {
  int exit_code = -1;  // -1 when it did not end normally
  std::string output;  // its standard output
};

// Runs any other command of the documents through /bin/sh in `folder`, as
// written.
CommandAnswer run_document_command(const std::string& command, const std::filesystem::path& folder);

}  // namespace quillmarsh::test_support
