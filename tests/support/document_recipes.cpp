/*
 * Turns the commands printed in a checkout's Markdown into something a test can run and judge.
 * read_document_recipes collects them from code blocks, recipe_route tells where one sends, and
 * fill_recipe puts real values in place of the placeholders. Filling comes before run_recipe,
 * since the shell would take a leftover angle bracket for a redirection. The functions share no
 * state, and the two runners block until their command has ended.
 */
#include "tests/support/document_recipes.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmarsh::test_support {
namespace fs = std::filesystem;
namespace {

// A file that cannot be opened gives no lines, so a checkout without a README.md has no recipes
// from it rather than an error.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The documents, README.md first, then docs/ in name order.
std::vector<fs::path> documents(const fs::path& checkout) {
  std::vector<fs::path> found{"README.md"};
  std::vector<fs::path> docs;
  if (fs::is_directory(checkout / "docs")) {
    for (const auto& entry : fs::directory_iterator(checkout / "docs")) {
      if (entry.path().extension() == ".md") docs.push_back(fs::relative(entry.path(), checkout));
    }
  }
  // directory_iterator gives entries in no fixed order; sorting makes the recipe order repeatable.
  std::sort(docs.begin(), docs.end());
  found.insert(found.end(), docs.begin(), docs.end());
  return found;
}

}  // namespace

std::vector<DocumentRecipe> read_document_recipes(const fs::path& checkout, std::string_view starts) {
  std::vector<DocumentRecipe> recipes;
  for (const auto& document : documents(checkout)) {
    const auto lines = lines_of(checkout / document);
    bool fenced = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (trimmed(line).starts_with("```")) {
        fenced = !fenced;
        continue;
      }
      // Code is a fenced block or a line indented by four spaces or more
      // (an indented block, or one inside a list item).
      const bool code = fenced || line.starts_with("    ");
      if (!code || !trimmed(line).starts_with(starts)) continue;
      // The number is taken before the loop below moves i, so it names the line where the command
      // begins, counted from 1.
      DocumentRecipe recipe{document.string(), static_cast<int>(i + 1), {}};
      std::string part = trimmed(line);
      // Moving i along keeps a continuation from being read again as a command of its own. "curl
      // -s \" followed by "  -d x" becomes "curl -s -d x"; a backslash on the file's last line
      // stays in the command.
      while (part.ends_with("\\") && i + 1 < lines.size()) {
        recipe.command += part.substr(0, part.size() - 1);
        part = trimmed(lines[++i]);
      }
      recipe.command += part;
      recipes.push_back(std::move(recipe));
    }
  }
  return recipes;
}

std::string recipe_route(const DocumentRecipe& recipe) {
  const auto address = recipe.command.find(" address>");
  // For "curl '<actor address>/v1/items'" the route is "/v1/items": it starts behind the bracket
  // and stops at the closing quote.
  if (address == std::string::npos) return {};
  const auto start = address + std::string(" address>").size();
  const auto end = recipe.command.find_first_of(" \t'\"", start);
  return recipe.command.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string fill_recipe(const std::string& command, const std::map<std::string, std::string>& values) {
  std::string filled = command;
  for (const auto& [placeholder, value] : values) {
    // The search goes on behind the inserted value, so a value that contains its own placeholder
    // is not replaced again without end.
    for (auto at = filled.find(placeholder); at != std::string::npos; at = filled.find(placeholder, at + value.size())) {
      filled.replace(at, placeholder.size(), value);
    }
  }
  // What is left between angle brackets is a placeholder the test does not
  // know (a JSON body holds none).
  const auto open = filled.find('<');
  if (open != std::string::npos) {
    const auto close = filled.find('>', open);
    throw std::runtime_error("the recipe has a placeholder the test has no value for: " +
                             filled.substr(open, close == std::string::npos ? std::string::npos : close - open + 1));
  }
  return filled;
}

RecipeAnswer run_recipe(const std::string& command, const fs::path& folder) {
  // The status goes on a line of its own after the body.
  const std::string script = "cd '" + folder.string() + "' && " + command + " -sS -w '\\n%{http_code}'";
  FILE* pipe = ::popen(script.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  RecipeAnswer answer;
  // The last newline is the one the -w option wrote, so newlines inside the body stay there: "{}",
  // a newline and "200" give the body "{}" and the status 200.
  const auto last = out.rfind('\n');
  if (status != 0 || last == std::string::npos) {
    answer.body = out;
    return answer;
  }
  answer.body = out.substr(0, last);
  try {
    answer.status = std::stoi(out.substr(last + 1));
  } catch (const std::exception&) {
    answer.status = -1;
  }
  return answer;
}

CommandAnswer run_document_command(const std::string& command, const fs::path& folder) {
  const std::string script = "cd '" + folder.string() + "' && " + command;
  FILE* pipe = ::popen(script.c_str(), "r");
  if (pipe == nullptr) return {};
  CommandAnswer answer;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) answer.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A shell ended by a signal has no exit code, so the default of -1 stays.
  if (status != -1 && WIFEXITED(status)) answer.exit_code = WEXITSTATUS(status);
  return answer;
}

}  // namespace quillmarsh::test_support
