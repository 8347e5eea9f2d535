/*
 * Loads a GGUF model into an Engine and runs prompts on it, turning exceptions from the layers
 * below into error strings. Loading fills the tokenizer, the weights and a key cache, whose scales
 * come from the slots file or from a calibration run. A chat is first rendered to text, then
 * handed to generation as one prompt. The cache lives in the Engine and outlasts a call, so a
 * later prompt may reuse a prefix already read; generations on one Engine must therefore not
 * overlap.
 */
#include "pelko/engine/engine.hpp"

#include <new>
#include <system_error>

#include "calibration.hpp"
#include "gen.hpp"
#include "pelko/base/log.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/mem.hpp"

namespace pelko::engine {
namespace {

constexpr std::uint64_t kContextLimit = 4096;
constexpr std::size_t kBlockSlots = kContextLimit / 64;

constexpr std::string_view kLoadFailed = "This model file can't be read.";
constexpr std::string_view kGenerateFailed = "The engine failed on this prompt.";
// Ends with a think block that is already closed, so the model's continuation starts at the answer
// itself.
constexpr std::string_view kAnswerStart = "<|im_start|>assistant\n<think>\n\n</think>\n\n";

// Reports failure by throwing; engine_load turns that into a refusal.
Engine load_guarded(const std::filesystem::path& path, std::uint64_t threads,
                    const std::filesystem::path& slots) {
  Tokenizer tokenizer;
  Model model;
  {  // the file is closed once the weights are in memory
    GgufFile file = gguf_open(path);
    tokenizer = tokenizer_from_gguf(file);
    model = model_configure(file, std::max<std::uint64_t>(threads, 1), kContextLimit);
  }
  // One record per layer and key/value head: the forward pass refuses a cache whose record count
  // or key width differs from the model's.
  Notes notes = cache_new(static_cast<std::size_t>(model.layers.size()),
                          static_cast<std::size_t>(model.head_count_kv),
                          static_cast<std::size_t>(model.key_length), kBlockSlots);
  if (!slots_load(model, notes, slots)) {
    const std::vector<std::uint32_t> ids = tokenize(tokenizer, calibration_sample());
    model_calibrate(model, ids, notes);
    slots_save(notes, slots);
  }
  return Engine{std::move(model), std::move(tokenizer), std::move(notes)};
}

// The assistant's words after its last think block, without the line feeds that lead them.
std::string_view answer_part(std::string_view content) {
  // The result is a view into content, which must outlive it. With "<think>a</think>\n\nHi" the 8
  // bytes of the tag and both line feeds go, leaving "Hi".
  const std::size_t think = content.rfind("</think>");
  if (think != std::string_view::npos) content.remove_prefix(think + 8);
  while (!content.empty() && content.front() == '\n') content.remove_prefix(1);
  return content;
}

}  // namespace

// Only the last extension is replaced: "m.gguf" of 1000 bytes gives "m.1000.slots", so a model
// file of another size looks for its own slots.
std::filesystem::path engine_slots_path(const std::filesystem::path& model, std::uint64_t size) {
  std::filesystem::path slots = model;
  slots.replace_extension(std::to_string(size) + ".slots");
  return slots;
}

// The returned error is the short text; the detailed reason goes to the log and, when cause is not
// null, to *cause.
std::expected<Engine, std::string> engine_load(const std::filesystem::path& path,
                                               std::uint64_t threads, std::string* cause) {
  const auto refuse = [&](std::string_view text, std::string why) {
    // Logged first, because the next line moves the text away.
    base::logger("engine")->warn("{}", why);
    if (cause) *cause = std::move(why);
    return std::unexpected(std::string(text));
  };
  if (!base::utf8_valid(path.native())) {
    return refuse("the model's path isn't text", "the model's path is not valid UTF-8");
  }
  std::error_code error;
  // The error_code overload does not throw, so a missing file is refused with the system's own
  // message.
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error)
    return refuse(error.message(), "cannot open " + path.string() + ": " + error.message());
  try {
    // std::bad_alloc derives from std::exception, so its handler has to come first.
    return load_guarded(path, threads, engine_slots_path(path, size));
  } catch (const std::bad_alloc&) {
    return refuse(kLoadFailed, path.string() + ": out of memory while loading");
  } catch (const std::exception& fault) {
    return refuse(kLoadFailed, path.string() + ": " + fault.what());
  } catch (...) {
    return refuse(kLoadFailed, path.string() + ": unknown fault while loading");
  }
}

std::string engine_chat_prompt(std::string_view system, const std::vector<ChatMessage>& messages) {
  std::string prompt;
  if (!system.empty()) {
    prompt.append("<|im_start|>system\n").append(system).append("<|im_end|>\n");
  }
  for (const ChatMessage& m : messages) {
    const bool assistant = m.role == ChatRole::kAssistant;
    prompt.append("<|im_start|>").append(assistant ? "assistant" : "user").append("\n");
    prompt.append(assistant ? answer_part(m.content) : std::string_view(m.content));
    prompt.append("<|im_end|>\n");
  }
  prompt.append(kAnswerStart);
  return prompt;
}

std::expected<GenerateResult, std::string> engine_generate(Engine& engine, std::string_view prompt,
                                                           const GenerateOptions& options) {
  SamplingSettings settings;
  // A grammar of white space alone counts as none.
  if (options.grammar && !base::utf8_trim(*options.grammar).empty()) {
    auto grammar = grammar_parse(*options.grammar);
    // Returns before the engine is touched, so the cache keeps its history.
    if (!grammar) return std::unexpected("grammar: " + grammar.error());
    settings.grammar = std::move(*grammar);
  }
  settings.max_tokens = options.max_tokens;
  settings.seed = options.seed;
  settings.stop = options.stop;
  // At temperature 0 or below, and under a grammar, top_k, top_p and min_p play no part; the
  // repeat penalty still applies unless it is 1.
  settings.sampler = SamplerSettings{.penalty_window = 64,
                                     .top_k = 40,
                                     .temperature = options.temperature,
                                     .repeat_penalty = options.repeat_penalty,
                                     .top_p = 0.95f,
                                     .min_p = 0.05f};
  try {
    LoopResult loop = generate_loop(engine.model, engine.tokenizer, engine.notes, prompt, settings);
    // A token can end inside a multi-byte character, so the joined text need not be valid UTF-8
    // when the loop stops.
    return GenerateResult{base::utf8_lossy(loop.text),
                          loop.reason,
                          loop.read,
                          loop.wrote,
                          loop.ms_read,
                          loop.ms_write};
  } catch (...) {
    // A throw midway can leave rows appended for tokens that were never memorised; the reset keeps
    // the next prompt from building on them.
    block_reset(engine.notes);
    return std::unexpected(std::string(kGenerateFailed));
  }
}

}  // namespace pelko::engine
