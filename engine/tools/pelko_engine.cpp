// pelko-engine: loads a GGUF model and generates one answer; the engine's own smoke tool.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "pelko/base/json.hpp"
#include "pelko/base/log.hpp"
#include "pelko/engine/engine.hpp"

namespace {

using namespace pelko;

constexpr const char* kUsage =
    "usage: pelko-engine --model PATH [--threads N] [--system TEXT] [--user TEXT | --prompt-file "
    "FILE]\n"
    "                    [--max-tokens N] [--grammar-file FILE] [--temperature T]\n"
    "                    [--repeat-penalty P] [--seed S]\n";

struct Args {
  std::string model;
  // 0 stands for "not given": parse_args refuses an explicit 0 and puts default_threads() here at
  // the end.
  std::uint64_t threads = 0;
  std::optional<std::string> system;
  std::optional<std::string> user;
  std::optional<std::string> prompt_file;
  std::optional<std::string> grammar_file;
  std::uint64_t max_tokens = 384;
  float temperature = 0.0f;
  float repeat_penalty = 1.0f;
  std::uint64_t seed = 1;
};

// The runner's rule: 1 below 2 processors, half of them below 8, else 4.
std::uint64_t default_threads() {
  // hardware_concurrency() may return 0 when the count is unknown, which the first branch turns
  // into 1 thread. With 6 processors the result is 3.
  const unsigned n = std::thread::hardware_concurrency();
  if (n < 2) return 1;
  if (n < 8) return n / 2;
  return 4;
}

// Succeeds only if the number takes up the whole text; from_chars skips no leading space and
// accepts no plus sign. On "12x" it returns false although out already holds 12, so a caller must
// not use out after a failure.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

using Parsed = std::expected<Args, std::string>;

// The arguments, or what is wrong with them: the argument named, said before the usage text.
Parsed parse_args(int argc, char** argv) {
  Args args;
  std::set<std::string_view> seen;
  // The floor of 1 keeps the range for --threads from being empty when the processor count is
  // unknown.
  const std::uint64_t processors = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (!flag.starts_with("--"))
      return std::unexpected(fmt::format("unexpected argument {}", flag));
    if (!seen.insert(flag).second) return std::unexpected(fmt::format("{} given twice", flag));
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", flag));
    // The next argument is the value whatever it looks like: "--user --seed" makes "--seed" the
    // user text. The extra step of i keeps it from being read as a flag.
    const std::string_view value = argv[++i];
    std::optional<std::string> wrong;
    if (flag == "--model") {
      args.model = value;
    } else if (flag == "--threads") {
      if (!parse_number(value, args.threads) || args.threads < 1 || args.threads > processors) {
        wrong = fmt::format("--threads must be 1 to {}", processors);
      }
    } else if (flag == "--system") {
      args.system = std::string(value);
    } else if (flag == "--user") {
      args.user = std::string(value);
    } else if (flag == "--prompt-file") {
      args.prompt_file = std::string(value);
    } else if (flag == "--max-tokens") {
      if (!parse_number(value, args.max_tokens)) wrong = "--max-tokens must be a whole number";
    } else if (flag == "--grammar-file") {
      args.grammar_file = std::string(value);
    } else if (flag == "--temperature" || flag == "--repeat-penalty") {
      float& number = flag == "--temperature" ? args.temperature : args.repeat_penalty;
      // from_chars also reads "inf" and "nan" into a float, and NaN would pass the test for a
      // negative number, hence isfinite.
      if (!parse_number(value, number) || !std::isfinite(number) || number < 0.0f) {
        wrong = fmt::format("{} must be a number of 0 or more", flag);
      }
    } else if (flag == "--seed") {
      if (!parse_number(value, args.seed)) wrong = "--seed must be a whole number";
    } else {
      wrong = fmt::format("unknown option {}", flag);
    }
    if (wrong) return std::unexpected(std::move(*wrong));
  }
  if (args.model.empty()) return std::unexpected("--model is missing");
  // Equal means both or neither were given. Past this point exactly one is set, which run relies
  // on when it dereferences prompt_file without a check.
  if (args.user.has_value() == args.prompt_file.has_value()) {
    return std::unexpected("give one of --user and --prompt-file");
  }
  if (args.system && !args.user) return std::unexpected("--system goes with --user");
  if (args.threads == 0) args.threads = default_threads();
  return args;
}

// Gives nullopt only when the file can't be opened. An empty file gives an empty string, since the
// failure flag set by copying nothing lands on bytes, which is not tested.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

int run(const Args& args) {
  std::string prompt;
  if (args.user) {
    // Only --user text goes through the chat prompt; a prompt file is passed on byte for byte, so
    // it has no place for a --system text.
    prompt = engine::engine_chat_prompt(args.system.value_or(""),
                                        {{engine::ChatRole::kUser, *args.user}});
  } else if (auto bytes = read_file(*args.prompt_file)) {
    prompt = std::move(*bytes);
  } else {
    std::cerr << "could not read " << *args.prompt_file << "\n";
    return 1;
  }
  engine::GenerateOptions options;
  options.max_tokens = args.max_tokens;
  options.seed = args.seed;
  options.temperature = args.temperature;
  options.repeat_penalty = args.repeat_penalty;
  if (args.grammar_file) {
    options.grammar = read_file(*args.grammar_file);
    // An unreadable file leaves the option empty, just as if no grammar had been asked for, so the
    // run must stop here rather than generate without one.
    if (!options.grammar) {
      std::cerr << "could not read " << *args.grammar_file << "\n";
      return 1;
    }
  }

  // The cause goes to the second line below, so the engine's own log of it stays quiet.
  base::logger("engine")->set_level(spdlog::level::off);
  std::string cause;
  auto loaded = engine::engine_load(args.model, args.threads, &cause);
  if (!loaded) {
    std::cerr << loaded.error() << "\n" << cause << "\n";
    return 1;
  }
  auto result = engine::engine_generate(*loaded, prompt, options);
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  // Only the answer goes to standard output, with no newline added; the summary goes to standard
  // error, so the answer can be piped by itself. The flush puts the answer first when both streams
  // share a terminal.
  std::cout << result->text << std::flush;
  const nlohmann::json summary = {{"reason", result->reason},
                                  {"read", result->read},
                                  {"wrote", result->wrote},
                                  {"msRead", result->ms_read},
                                  {"msWrite", result->ms_write}};
  std::cerr << base::json_write(summary) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A bad command line exits with 2 and the usage text, while failures inside run exit with 1.
  const Parsed args = parse_args(argc, argv);
  if (!args) {
    std::cerr << "pelko-engine: " << args.error() << "\n" << kUsage;
    return 2;
  }
  return run(*args);
}
