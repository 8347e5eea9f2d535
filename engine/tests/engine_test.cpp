/*
 * Runs the engine from end to end on small synthetic models: building prompts, loading, generating
 * under token limits, stop flags and grammars, and keeping the calibration file beside the model.
 * Loading writes or reads that slots file, and each generation then reuses whatever the engine's
 * cache shares with the new prompt. Many tests therefore depend on the order of their calls on one
 * engine, with the count of tokens read showing how much was cached. Expected answers are mostly
 * compared between runs, as the model's own words carry no meaning.
 */
#include "pelko/engine/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "calibration.hpp"
#include "pelko/base/json.hpp"
#include "pelko/base/log.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace pelko::engine {
namespace {

TEST(EngineChatPrompt, BuildsTurnsAndOpensTheAnswer) {
  const std::string open = "<|im_start|>assistant\n<think>\n\n</think>\n\n";
  // Empty system text gives no system turn at all, while a single space below does give one.
  EXPECT_EQ(engine_chat_prompt("", {}), open);
  EXPECT_EQ(engine_chat_prompt(" ", {}), "<|im_start|>system\n <|im_end|>\n" + open);
  // A closing think tag in a user's message is kept as it is; only assistant turns are cut.
  EXPECT_EQ(
      engine_chat_prompt("sys", {{ChatRole::kUser, "hi </think> there"}}),
      "<|im_start|>system\nsys<|im_end|>\n<|im_start|>user\nhi </think> there<|im_end|>\n" + open);

  struct Case {
    const char* content;
    const char* kept;
  };
  // An assistant turn loses everything up to its last closing think tag, then its leading
  // newlines. Only \n counts: a leading \r stops the trimming, and so does the space in the last
  // case.
  const Case assistant_cases[] = {
      {"a</think>b</think>\n\nc", "c"},
      {"\r\nx", "\r\nx"},
      {"no think", "no think"},
      {"</think>", ""},
      {"\n\n \nx", " \nx"},
  };
  for (const auto& c : assistant_cases) {
    EXPECT_EQ(engine_chat_prompt("", {{ChatRole::kAssistant, c.content}}),
              std::string("<|im_start|>assistant\n") + c.kept + "<|im_end|>\n" + open)
        << c.content;
  }
}

TEST(EngineSlotsPath, ReplacesTheExtensionBySizeAndSlots) {
  // Only the last extension is replaced, so the dot inside the model's name survives.
  EXPECT_EQ(engine_slots_path("m/Fawnlet-ToolCalling.Q4_K_M.gguf", 237866336),
            std::filesystem::path("m/Fawnlet-ToolCalling.Q4_K_M.237866336.slots"));
  EXPECT_EQ(engine_slots_path("m/model", 1000), std::filesystem::path("m/model.1000.slots"));
  // With the size in the name, a model file replaced by one of another size doesn't pick up the
  // old calibration.
  EXPECT_NE(engine_slots_path("m.gguf", 1), engine_slots_path("m.gguf", 2));
}

// Each failure yields two texts: a short one as the returned error and a detailed one in cause,
// which is also what gets logged.
TEST(EngineLoad, ReportsPathFileAndFormatFailuresAndKeepsTheirCause) {
  testkit::TempDir dir;
  // The capture must exist before the first load, since the three records counted at the end come
  // from the three failed loads.
  base::LogCapture log;
  std::string cause;
  // The byte 0xFF can't occur in UTF-8.
  EXPECT_EQ(engine_load(dir.path() / "bad\xff.gguf", 1, &cause).error(),
            "the model's path isn't text");
  EXPECT_EQ(cause, "the model's path is not valid UTF-8");

  const std::filesystem::path missing_path = dir.file("missing.gguf");
  const auto missing = engine_load(missing_path, 1, &cause);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(cause, "cannot open " + missing_path.string() + ": No such file or directory");

  testkit::write_bytes(dir.file("junk.gguf"), "GGUF but not really");
  EXPECT_EQ(engine_load(dir.file("junk.gguf"), 1, &cause).error(),
            "This model file can't be read.");
  // Finding the path at position 0 makes this a prefix test. The next line asks for more text
  // after the path and the two characters of the separator.
  EXPECT_EQ(cause.rfind(dir.file("junk.gguf").string() + ": ", 0), 0u) << cause;
  EXPECT_GT(cause.size(), dir.file("junk.gguf").string().size() + 2) << "the fault's own text";

  const auto records = log.records("engine");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.back().text, cause);
  EXPECT_EQ(records.back().level, spdlog::level::warn);
}

// Gives each test its own directory with a newly written default model, so the first load in a
// test finds no slots file.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_path_ = dir_.file("m.gguf");
    testkit::synthetic_model(testkit::ModelSpec{}).write_file(model_path_);
  }
  Engine load(std::uint64_t threads = 2) {
    auto engine = engine_load(model_path_, threads);
    if (!engine) ADD_FAILURE() << engine.error();
    return std::move(*engine);
  }
  // The name depends on the model file's size, so the model must already be written.
  std::filesystem::path slots_path() const {
    return engine_slots_path(model_path_, std::filesystem::file_size(model_path_));
  }
  std::string slots_bytes() const {
    std::string bytes(std::filesystem::file_size(slots_path()), '\0');
    std::ifstream in(slots_path(), std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  // A failure is recorded but doesn't end the test; the caller goes on with an empty result.
  static GenerateResult generate(Engine& e, std::string_view prompt, GenerateOptions options) {
    auto result = engine_generate(e, prompt, options);
    if (!result) ADD_FAILURE() << result.error();
    return result.value_or(GenerateResult{});
  }
  // Leaves the temperature at its default, which the tests rely on for greedy choice.
  static GenerateOptions greedy(std::uint64_t max_tokens) {
    GenerateOptions o;
    o.max_tokens = max_tokens;
    return o;
  }

  testkit::TempDir dir_;
  std::filesystem::path model_path_;
};

TEST_F(EngineTest, GreedyAnswersRepeatAndDoNotDependOnTheThreadCount) {
  const std::string prompt = engine_chat_prompt("", {{ChatRole::kUser, "hello world"}});
  Engine one = load(1);
  Engine three = load(3);
  const GenerateResult a = generate(one, prompt, greedy(6));
  const GenerateResult b = generate(three, prompt, greedy(6));
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.reason, b.reason);
  EXPECT_EQ(a.wrote, b.wrote);
  EXPECT_GT(a.read, 10u);
  // The model may also end its answer early, so the token count is fixed only when the limit was
  // the reason to stop.
  if (a.reason == "length") {
    EXPECT_EQ(a.wrote, 6u);
  }
  EXPECT_GE(a.ms_read, 0.0);
  EXPECT_GE(a.ms_write, 0.0);
}

TEST_F(EngineTest, ATemperatureOfZeroOrBelowIsGreedy) {
  Engine e = load();
  const GenerateResult below = generate(e, "hello", [] {
    GenerateOptions o = greedy(8);
    o.temperature = -1.0f;
    return o;
  }());
  const GenerateResult zero = generate(e, "hello", greedy(8));
  EXPECT_EQ(zero.text, below.text);
}

TEST_F(EngineTest, SeededSamplingRepeats) {
  GenerateOptions options = greedy(8);
  options.temperature = 0.8f;
  options.repeat_penalty = 1.1f;
  options.seed = 0;
  // Two engines are used so that both runs start with an empty cache.
  Engine a = load();
  Engine b = load();
  const GenerateResult first = generate(a, "hello", options);
  options.seed = 1;  // seed 0 counts as 1
  EXPECT_EQ(generate(b, "hello", options).text, first.text);
}

TEST_F(EngineTest, ASecondPromptReadsOnlyWhatTheCacheLacks) {
  Engine e = load();
  const std::string prompt = engine_chat_prompt("", {{ChatRole::kUser, "the user said hello"}});
  const GenerateResult first = generate(e, prompt, greedy(2));
  // Even when the whole prompt is cached, one token is read again.
  EXPECT_EQ(generate(e, prompt, greedy(2)).read, 1u);
  const std::string longer = prompt + "and more";
  const GenerateResult extended = generate(e, longer, greedy(1));
  EXPECT_GE(extended.read, 1u);
  // The longer prompt shares its beginning with the first, so fewer tokens are read than for the
  // first from an empty cache. The exact count depends on how the added text splits into tokens.
  EXPECT_LT(extended.read, first.read);
}

TEST_F(EngineTest, StopReasons) {
  Engine e = load();
  // A limit of zero still reads the prompt, which leaves it in the cache.
  const GenerateResult none = generate(e, "hello", greedy(0));
  EXPECT_EQ(none.reason, "length");
  EXPECT_EQ(none.wrote, 0u);
  EXPECT_TRUE(none.text.empty());
  EXPECT_GT(none.read, 0u);

  GenerateOptions stopped = greedy(5);
  // The flag is already set before the call: the prompt is still read, but no text comes out.
  stopped.stop = std::make_shared<std::atomic<bool>>(true);
  const GenerateResult s = generate(e, "hello there", stopped);
  EXPECT_EQ(s.reason, "stopped");
  EXPECT_TRUE(s.text.empty());
  EXPECT_GT(s.read, 0u);

  // Once "yes" is complete the grammar allows nothing more, so the answer ends well before the
  // limit of 20.
  GenerateOptions yes = greedy(20);
  yes.grammar = "root ::= \"yes\"";
  const GenerateResult answer = generate(e, "question", yes);
  EXPECT_EQ(answer.text, "yes");
  EXPECT_EQ(answer.reason, "end");

  GenerateOptions nothing = greedy(20);
  // The class excludes all code points, so no token can match and generation stops before any
  // text. The doubled backslashes pass the escapes on to the grammar parser.
  nothing.grammar = "root ::= [^\\x00-\\U0010FFFF]";
  const GenerateResult refused = generate(e, "question", nothing);
  EXPECT_EQ(refused.reason, "grammar");
  EXPECT_TRUE(refused.text.empty());

  const std::string full(4095, '1');  // one token per digit: the cache is full after the prompt
  const GenerateResult context = generate(e, full, greedy(5));
  EXPECT_EQ(context.reason, "context");
  EXPECT_EQ(context.wrote, 0u);
  // One digit fewer leaves room for one token at most.
  const GenerateResult one_more = generate(e, std::string(4094, '1'), greedy(5));
  EXPECT_EQ(one_more.reason, "context");
  EXPECT_LE(one_more.wrote, 1u);
}

TEST(EngineGrammar, ForcesAJsonAnswerFromALargeVocabulary) {
  // With 3000 tokens the allowed ones are rarely among the 512 best, so the wider search runs.
  testkit::TempDir dir;
  testkit::ModelSpec spec;
  spec.vocab_size = 3000;
  testkit::synthetic_model(spec).write_file(dir.file("m.gguf"));
  auto e = engine_load(dir.file("m.gguf"), 2);
  ASSERT_TRUE(e) << e.error();

  struct Case {
    const char* grammar;
    const char* reason;
  };
  // Raw strings hand the backslashes to the grammar parser unchanged. The longest answer the first
  // grammar allows has 10 + 8 + 8 + 1 + 1 = 28 characters, so a limit of 40 tokens is enough even
  // at one character per token.
  const Case cases[] = {
      {R"(root ::= "{\"tool\": \"" [a-z]{3,8} "\", \"n\": " [0-9] "}")", "end"},
      {R"(root ::= "yes")", "end"},
      {R"(root ::= [^\x00-\U0010FFFF])", "grammar"},
  };
  for (const auto& c : cases) {
    GenerateOptions options;
    options.max_tokens = 40;
    options.grammar = c.grammar;
    const auto result = engine_generate(*e, "answer in JSON", options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->reason, c.reason) << c.grammar;
    // Only the first grammar describes JSON, so only its answer is parsed.
    if (std::string_view(c.grammar).find("tool") != std::string_view::npos) {
      const auto json = base::json_parse(result->text);
      ASSERT_TRUE(json) << result->text;
      EXPECT_TRUE((*json)["tool"].is_string());
      EXPECT_TRUE((*json)["n"].is_number_integer());
    }
  }
}

TEST_F(EngineTest, GrammarTextsThatAreBlankOrBad) {
  Engine e = load();
  GenerateOptions blank = greedy(1);
  // A grammar of nothing but white space counts as no grammar.
  blank.grammar = " \n\t ";
  EXPECT_TRUE(engine_generate(e, "hello", blank).has_value());

  GenerateOptions bad = greedy(1);
  bad.grammar = "root ::= (";
  const auto refused = engine_generate(e, "hello", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("grammar: ", 0), 0u) << refused.error();
  // The blank-grammar run above left "hello" in the cache. Reading just one token here shows that
  // the bad grammar was refused before the cache was touched.
  EXPECT_EQ(generate(e, "hello", greedy(1)).read, 1u) << "a bad grammar leaves the cache alone";
}

TEST_F(EngineTest, AFailedPromptResetsTheHistory) {
  Engine e = load();
  const GenerateResult first = generate(e, "hello world", greedy(1));
  // An empty prompt makes generation fail. The history must then go back to position 0, so the
  // same prompt as before is read in full again, not just its last token.
  const auto failed = engine_generate(e, "", greedy(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The engine failed on this prompt.");
  EXPECT_EQ(e.notes.position, 0u);
  EXPECT_EQ(generate(e, "hello world", greedy(1)).read, first.read);
}

TEST_F(EngineTest, CalibrationIsSavedBesideTheModelAndReadBack) {
  Engine first = load();
  // Calibration must leave no tokens behind in the cache.
  EXPECT_EQ(first.notes.position, 0u);
  const std::uint64_t records = first.notes.records.size();
  const std::uint64_t d = first.model.key_length;
  ASSERT_TRUE(std::filesystem::exists(slots_path()));
  // Each record stores d offsets and d scales as 4-byte floats, which makes 8 × d bytes.
  EXPECT_EQ(std::filesystem::file_size(slots_path()), records * d * 8);

  Engine second = load();
  EXPECT_EQ(second.notes.position, 0u);
  // Exact equality is right here because the floats are stored as they are, without rounding.
  for (std::size_t r = 0; r < records; ++r) {
    EXPECT_EQ(second.notes.records[r].channel_offset, first.notes.records[r].channel_offset);
    EXPECT_EQ(second.notes.records[r].channel_scale, first.notes.records[r].channel_scale);
  }
}

TEST_F(EngineTest, ADamagedSlotsFileIsReplaced) {
  // This load is only for its side effect of writing the slots file.
  load();
  const std::string bytes = slots_bytes();
  const std::uint64_t size = bytes.size();
  const auto with_first_scale = [&](float scale) {
    std::string b = bytes;
    // The first record's offsets fill the first 4 × key_length bytes, so its first scale starts
    // right after them. This holds because the fixture writes its model from the same default
    // ModelSpec.
    std::memcpy(b.data() + 4 * testkit::ModelSpec{}.key_length, &scale,
                4);  // first record, first scale
    return b;
  };
  // The cases are a file one byte too short, one byte too long, and scales that aren't positive
  // numbers. Negative zero is listed on its own because it compares equal to zero, so a test for
  // scales below zero would miss it.
  for (const std::string& damaged :
       {bytes.substr(1), bytes + "x", with_first_scale(std::numeric_limits<float>::quiet_NaN()),
        with_first_scale(0.0f), with_first_scale(-0.0f), with_first_scale(-1.0f)}) {
    testkit::write_bytes(slots_path(), damaged);
    Engine e = load();
    EXPECT_EQ(std::filesystem::file_size(slots_path()), size);
    EXPECT_TRUE(std::isfinite(e.notes.records[0].channel_scale[0]));
    // Calibrating again must give the same bytes as the first time, so the process has to be
    // deterministic.
    EXPECT_EQ(slots_bytes(), bytes);
  }
}

// The counterpart of the damaged cases: a subnormal scale is tiny but still above zero, so it must
// be read back and not replaced by a new calibration.
TEST_F(EngineTest, ASlotsFileWithTheSmallestPositiveScaleIsKept) {
  load();
  std::string bytes = slots_bytes();
  const float smallest = std::numeric_limits<float>::denorm_min();
  std::memcpy(bytes.data() + 4 * testkit::ModelSpec{}.key_length, &smallest, 4);
  testkit::write_bytes(slots_path(), bytes);
  EXPECT_EQ(load().notes.records[0].channel_scale[0], smallest);
}

TEST_F(EngineTest, AnUnwritableSlotsFileIsIgnored) {
  std::filesystem::create_directory(slots_path());  // nothing can be written under this name
  Engine e = load();
  EXPECT_TRUE(engine_generate(e, "hello", greedy(1)).has_value());
  // The failed save must not leave a partial file beside the model.
  EXPECT_FALSE(std::filesystem::exists(slots_path().string() + ".part"));
}

}  // namespace
}  // namespace pelko::engine
