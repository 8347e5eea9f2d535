/*
 * Drives writer_answer, writer_stop and writer_prepare against a scripted engine, so no real model
 * is read and no real download is made. A request goes from the caller to a writer thread, which
 * loads a model through FakeEngine, counts the prompt's tokens and generates, while the fake
 * records what it was handed for the test to compare. WriterTest supplies a model file of the
 * right size, a hand-moved clock and a fixed processor count. Tests that need a fresh thread or
 * load replace both the fake and the WriterState, because a loaded model is kept between requests.
 * WriterPrepareTest adds a small model served by a fake curl.
 */
#include "pelko/core/writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pelko/base/clock.hpp"
#include "pelko/base/log.hpp"
#include "pelko/core/fakecurl/fake_curl.hpp"
#include "pelko/os/fakes/fixed_figures.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "pelko/os/thread_name.hpp"

namespace pelko::core {
namespace {

namespace fs = std::filesystem;
using engine::ChatMessage;
using engine::ChatRole;
using namespace std::chrono_literals;

// The refusals are compared with these texts in full, so a change of wording in the writer has to
// be made here too.
constexpr std::string_view kTooMuch = "That is more than the model can read at once.";
constexpr std::string_view kNothing = "There is nothing to answer.";
constexpr std::string_view kNotReady = "The model isn't ready on this PC.";
constexpr std::string_view kStopped = "The engine stopped; please try again.";
constexpr std::string_view kUnreadable = "This model file can't be read.";

// The text of the last user turn of a chat prompt.
std::string last_user_turn(std::string_view prompt) {
  // The search runs from the end, so the system text and earlier user turns are passed over: a
  // prompt ending in a user turn "hello" gives "hello", without its markers. The prompt must hold
  // a user turn, as the position found is used unchecked.
  constexpr std::string_view open = "<|im_start|>user\n";
  const std::size_t start = prompt.rfind(open) + open.size();
  return std::string(prompt.substr(start, prompt.find("<|im_end|>", start) - start));
}

// Waits, in short real pauses, until `done` holds; false if it never does.
bool eventually(const std::function<bool()>& done) {
  // The pauses use real time because the conditions depend on other threads, which the manual
  // clock doesn't move. 20,000 pauses of 1 ms give them at least 20 seconds.
  for (int i = 0; i < 20'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One more look, for a condition that came true during the last pause.
  return done();
}

// What one generate call was given. The prompt is an owned copy, since the view passed in need not
// outlive the call.
struct GenerateCall {
  std::string prompt;
  engine::GenerateOptions options;
};

// What one load saw, recorded on the thread that ran it, so that the thread's name can be checked
// as well.
struct LoadCall {
  fs::path model;
  std::uint64_t threads = 0;
  std::string thread_name;
  std::vector<std::uint8_t> slots;  // the calibration file as the load found it
};

// An engine that records what it is given and by default answers with the last user turn.
class FakeEngine final : public WriterEngine {
 public:
  using Generate = std::function<std::expected<engine::GenerateResult, std::string>(
      std::string_view prompt, const engine::GenerateOptions& options)>;

  // Scripts; set before the first request.
  std::atomic<engine::KernelLevel> level_value{engine::kLevelAvx512};
  // The token count reported for any prompt, whatever its text.
  std::atomic<std::uint64_t> tokens{10};
  // How many of the coming loads fail; each failure takes one off, and at 0 loads succeed again.
  std::atomic<int> load_failures{0};
  // When set, each load stores this file's bytes. That shows what the engine would have found at
  // that moment, which a look after the reply couldn't prove.
  fs::path slots_file;
  Generate on_generate = [](std::string_view prompt, const engine::GenerateOptions&) {
    return engine::GenerateResult{last_user_turn(prompt), "end", 3, 2, 1.5, 2.5};
  };

  engine::KernelLevel level() const override { return level_value.load(); }

  // The load is recorded before it may fail, so loads() counts failed attempts too.
  std::expected<std::unique_ptr<WriterModel>, std::string> load(const fs::path& model,
                                                                std::uint64_t threads) override {
    {
      std::lock_guard lock(mutex_);
      loads_.push_back(
          {model, threads, os::this_thread_name(),
           slots_file.empty() ? std::vector<std::uint8_t>{} : os::file_bytes(slots_file)});
    }
    if (load_failures.load() > 0) {
      --load_failures;
      return std::unexpected(std::string(kUnreadable));
    }
    return std::make_unique<Model>(*this);
  }

  // Returns a copy made under the lock, since the writer thread may append while the test reads.
  std::vector<GenerateCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<LoadCall> loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  // Waits for the next drop of a loaded model.
  bool dropped(std::chrono::nanoseconds within) {
    // Waits on the system clock, as time on the test's manual clock passes only when moved. Each
    // success takes one drop out of the channel, so a drop is reported once.
    return drops_.second.recv_for(within, base::system_clock()).has_value();
  }

 private:
  // The loaded model holds only a reference to its engine, so the FakeEngine must outlive it. Its
  // destructor reports the drop, which is how a test notices that the writer let the model go.
  class Model final : public WriterModel {
   public:
    explicit Model(FakeEngine& owner) : owner_(owner) {}
    ~Model() override { (void)owner_.drops_.first.send(1); }
    std::uint64_t prompt_tokens(std::string_view) override { return owner_.tokens.load(); }
    std::expected<engine::GenerateResult, std::string> generate(
        std::string_view prompt, const engine::GenerateOptions& options) override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.calls_.push_back({std::string(prompt), options});
      }
      // Called after the lock is released: a script may block for a long time, and calls() must
      // still work meanwhile.
      return owner_.on_generate(prompt, options);
    }

   private:
    FakeEngine& owner_;
  };

  // Guards calls_ and loads_, which the writer thread fills and the test reads. It is mutable so
  // that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<GenerateCall> calls_;
  std::vector<LoadCall> loads_;
  std::pair<base::Sender<int>, base::Receiver<int>> drops_ = base::make_channel<int>();
};

// The refusal of a reply, or "answered: " with its text.
std::string refusal(const WriterReply& reply) {
  // Putting the text behind "answered: " keeps an answer from being mistaken for a refusal with
  // the same words, and makes a failed comparison show what came back.
  return reply ? "answered: " + reply->text : reply.error();
}

WriterRequest ask(std::string text) {
  WriterRequest request;
  request.turns.push_back({ChatRole::kUser, std::move(text)});
  return request;
}

class WriterTest : public ::testing::Test {
 public:
  WriterTest() {
    // Only the name and the size matter here, as the fake never reads the model. Resizing an empty
    // file gives it the listed length without writing that much data.
    os::put_file(model_path(), "");
    fs::resize_file(model_path(), tool_model_files()[0].size);
  }

  // Eight processors give four threads. A test that needs calibration data or another model
  // changes the returned copy before building a WriterState from it.
  WriterConfig config(unsigned processors = 8) const {
    WriterConfig c;
    c.model_folder = temp.path();
    c.engine = fake;
    c.clock = clock;
    c.figures = std::make_shared<os::fakes::FixedFigures>(std::nullopt, processors);
    return c;
  }
  fs::path model_path() const { return temp / std::string(tool_model_files()[0].name); }

  // The stop flag held for the request submitted last.
  const std::atomic<bool>* last_stop() {
    std::lock_guard lock(state->stop_mutex);
    return state->stop.get();
  }
  // Runs writer_answer on a thread of its own and returns once the request has been submitted.
  std::future<WriterReply> submit(WriterRequest request) {
    // Each submitted request puts a new stop flag in the state, so a changed address shows that
    // this one got through. The old address must be read before the thread starts, or the change
    // could be missed and the wait would run out.
    const auto* before = last_stop();
    auto reply = std::async(std::launch::async, [this, request = std::move(request)]() mutable {
      return writer_answer(*state, std::move(request));
    });
    // EXPECT, not ASSERT, because gtest's fatal checks return without a value and this function
    // has to return the future.
    EXPECT_TRUE(eventually([&] { return last_stop() != before; }));
    return reply;
  }

  os::TempFolder temp;
  std::shared_ptr<FakeEngine> fake = std::make_shared<FakeEngine>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  // Must stay the last of these members: config() reads temp, fake and clock, and members are
  // initialised in the order they are declared. It is also released first, while the others still
  // exist.
  std::shared_ptr<WriterState> state = std::make_shared<WriterState>(config());
};

// Walks the limits from both sides, the last value accepted and the first refused. Where two rules
// are broken at once, the expected text shows which check comes first.
TEST_F(WriterTest, RequestsAreCheckedInOrder) {
  auto turns = [](std::size_t n, std::string_view content) {
    return std::vector<ChatMessage>(n, ChatMessage{ChatRole::kUser, std::string(content)});
  };
  // `build` changes the request and `setup` the surroundings, such as the engine's level or the
  // model file; either may be null.
  struct Case {
    std::string name;
    std::function<void(WriterRequest&)> build;
    std::function<void(WriterTest&)> setup;
    std::optional<std::string_view> refused;  // nothing: answered
  };
  const std::vector<Case> cases = {
      {"49,152 bytes across system, turns and grammar",
       [&](WriterRequest& r) {
         // 16,384 + 2 × 8,192 + 16,384 = 49,152 bytes, the most accepted. The grammar is all
         // spaces, so it counts towards the size although a blank grammar isn't passed on to the
         // engine.
         r.system.assign(16'384, 's');
         r.turns = turns(2, std::string(8'192, 'u'));
         r.grammar = std::string(16'384, ' ');
       },
       nullptr, std::nullopt},
      {"49,153 bytes",
       [&](WriterRequest& r) {
         // One byte more in the system text makes 49,153, the first size refused.
         r.system.assign(16'385, 's');
         r.turns = turns(2, std::string(8'192, 'u'));
         r.grammar = std::string(16'384, ' ');
       },
       nullptr, kTooMuch},
      {"200 turns", [&](WriterRequest& r) { r.turns = turns(200, "u"); }, nullptr, std::nullopt},
      {"201 turns", [&](WriterRequest& r) { r.turns = turns(201, "u"); }, nullptr, kTooMuch},
      {"too large and ending with the assistant",
       [&](WriterRequest& r) {
         // Breaks two rules, one byte too many and no user turn at the end. The answer must be the
         // one about size, so size is checked before the roles.
         r.turns = turns(1, std::string(49'153, 'u'));
         r.turns[0].role = ChatRole::kAssistant;
       },
       nullptr, kTooMuch},
      {"no turns", [](WriterRequest& r) { r.turns.clear(); }, nullptr, kNothing},
      {"the assistant last",
       [](WriterRequest& r) {
         r.turns.push_back({ChatRole::kAssistant, "a"});
       },
       nullptr, kNothing},
      {"level 2", nullptr, [](WriterTest& t) { t.fake->level_value = engine::kLevelAvx2; },
       kNotReady},
      {"level 0", nullptr, [](WriterTest& t) { t.fake->level_value = engine::kLevelPlain; },
       kNotReady},
      {"model missing", nullptr, [](WriterTest& t) { fs::remove(t.model_path()); }, kNotReady},
      {"model one byte short", nullptr,
       [](WriterTest& t) { fs::resize_file(t.model_path(), tool_model_files()[0].size - 1); },
       kNotReady},
      {"a prompt of 4,094 tokens", nullptr, [](WriterTest& t) { t.fake->tokens = 4'094; },
       std::nullopt},
      {"a prompt of 4,095 tokens", nullptr, [](WriterTest& t) { t.fake->tokens = 4'095; },
       kTooMuch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may lower the level, raise the token count or damage the model file, so the engine,
    // the state and the file are all renewed before `setup` runs.
    fake = std::make_shared<FakeEngine>();
    state = std::make_shared<WriterState>(config());
    os::put_file(model_path(), "");
    fs::resize_file(model_path(), tool_model_files()[0].size);
    if (c.setup) c.setup(*this);
    WriterRequest request = ask("hello");
    if (c.build) c.build(request);

    const WriterReply reply = writer_answer(*state, request);

    if (c.refused) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *c.refused);
      // A refusal must come before any generation. A load may still have happened: the token count
      // comes from the loaded model, so the case of 4,095 tokens can't be refused without one.
      EXPECT_TRUE(fake->calls().empty());
    } else {
      ASSERT_TRUE(reply) << reply.error();
      ASSERT_EQ(fake->calls().size(), 1u);
      EXPECT_EQ(fake->calls()[0].prompt, engine::engine_chat_prompt(request.system, request.turns));
    }
  }
}

// The token limit is held between 1 and 384: 0 becomes 1 and 385 becomes 384. A grammar with
// anything but white space in it also switches temperature from 0.3 to 0 and the repeat penalty
// from 1.1 to 1.
TEST_F(WriterTest, OptionsFollowTheRequest) {
  struct Case {
    std::string name;
    std::uint64_t token_limit;
    std::optional<std::string> grammar;
    std::uint64_t max_tokens;
    std::optional<std::string> passed_grammar;
    float temperature, penalty;
  };
  const Case cases[] = {
      {"maxTokens 0 writes at most 1", 0, std::nullopt, 1, std::nullopt, 0.3f, 1.1f},
      {"maxTokens 1", 1, std::nullopt, 1, std::nullopt, 0.3f, 1.1f},
      {"maxTokens 384", 384, std::nullopt, 384, std::nullopt, 0.3f, 1.1f},
      {"maxTokens 385", 385, std::nullopt, 384, std::nullopt, 0.3f, 1.1f},
      {"maxTokens 10,000", 10'000, std::nullopt, 384, std::nullopt, 0.3f, 1.1f},
      {"a blank grammar is none", 5, " \t\n ", 5, std::nullopt, 0.3f, 1.1f},
      {"an empty grammar is none", 5, "", 5, std::nullopt, 0.3f, 1.1f},
      {"a grammar is passed untrimmed", 5, " root ::= \"a\"\n", 5, " root ::= \"a\"\n", 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterRequest request = ask("hello");
    request.token_limit = c.token_limit;
    request.grammar = c.grammar;
    ASSERT_TRUE(writer_answer(*state, request));
    // All cases share one engine, so the last recorded call is the one just made.
    const engine::GenerateOptions options = fake->calls().back().options;
    EXPECT_EQ(options.max_tokens, c.max_tokens);
    EXPECT_EQ(options.grammar, c.passed_grammar);
    EXPECT_EQ(options.temperature, c.temperature);
    EXPECT_EQ(options.repeat_penalty, c.penalty);
  }
}

TEST_F(WriterTest, ResultIsTrimmedWithTheEnginesCounts) {
  fake->on_generate = [](std::string_view, const engine::GenerateOptions&) {
    // After the text and the reason come tokens read, tokens written and the milliseconds for
    // each. The four numbers differ, so a swapped pair would show.
    return engine::GenerateResult{" \n answer\t\n", "end", 12, 7, 3.5, 4.25};
  };
  const WriterReply reply = writer_answer(*state, ask("hello"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "answer");
  EXPECT_EQ(reply->read, 12u);
  EXPECT_EQ(reply->wrote, 7u);
  EXPECT_EQ(reply->ms_read, 3.5);
  EXPECT_EQ(reply->ms_write, 4.25);

  fake->on_generate = [](std::string_view, const engine::GenerateOptions&) {
    // An error from the engine reaches the caller word for word.
    return std::unexpected(std::string("grammar: a rule is missing"));
  };
  EXPECT_EQ(refusal(writer_answer(*state, ask("hello"))), "grammar: a rule is missing");
}

TEST_F(WriterTest, SeedIsTheWallClockInNanosecondsOr1Before1970) {
  clock->set_wall_ns(1'234'567'890'123);
  ASSERT_TRUE(writer_answer(*state, ask("hello")));
  // A time before 1970 is negative and has no direct unsigned value, so -1 gives the seed 1. Zero
  // isn't negative and stays 0, which the third request checks.
  clock->set_wall_ns(-1);
  ASSERT_TRUE(writer_answer(*state, ask("hello")));
  clock->set_wall_ns(0);
  ASSERT_TRUE(writer_answer(*state, ask("hello")));
  const auto calls = fake->calls();
  EXPECT_EQ(calls[0].options.seed, 1'234'567'890'123u);
  EXPECT_EQ(calls[1].options.seed, 1u);
  EXPECT_EQ(calls[2].options.seed, 0u);
}

TEST_F(WriterTest, ThreadNamedWriterLoadsTheModelWithHalfTheProcessors) {
  struct Case {
    unsigned processors;
    std::uint64_t threads;
  };
  // Half the processors, rounded down and held between 1 and 4: 3 gives 1, 7 gives 3, and 10 would
  // give 5 but stops at 4. A count of 0 is a case of its own and gives 2.
  const Case cases[] = {{0, 2}, {1, 1}, {2, 1}, {3, 1}, {7, 3}, {8, 4}, {9, 4}, {10, 4}, {64, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processors);
    // The model stays loaded between requests, so each processor count needs a new state to cause
    // a load of its own.
    fake = std::make_shared<FakeEngine>();
    state = std::make_shared<WriterState>(config(c.processors));
    ASSERT_TRUE(writer_answer(*state, ask("hello")));
    const auto loads = fake->loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].threads, c.threads);
    EXPECT_EQ(loads[0].model, model_path());
    EXPECT_EQ(loads[0].thread_name, "writer");
  }
}

TEST_F(WriterTest, CalibrationFileIsMadeToHoldTheBuiltInData) {
  const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> bytes(64);
    // The bytes run 1, 6, 11 and so on, wrapping past 255. As 5 is odd, no two of the 64 are
    // alike, so a shifted or partly written copy can't pass for the original.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5 + 1);
    return bytes;
  }();
  const fs::path slots = temp / "Fawnlet-ToolCalling.Q4_K_M.237866336.slots";
  struct Case {
    std::string name;
    std::optional<std::vector<std::uint8_t>> before;  // nothing: missing
  };
  std::vector<std::uint8_t> changed = data;
  // Byte 17 goes from 86 to 87 while the length stays the same, so only a comparison of contents
  // can find this case.
  changed[17] ^= 1;
  const Case cases[] = {
      {"missing", std::nullopt},
      {"one byte short", std::vector<std::uint8_t>(data.begin(), data.end() - 1)},
      {"one byte long",
       [&] {
         auto longer = data;
         longer.push_back(0);
         return longer;
       }()},
      {"one byte changed", changed},
      {"intact", data},
  };
  // A day in the past, so that a file written during the test can't carry the same time by chance.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(slots);
    if (c.before) {
      os::put_file(slots, *c.before);
      // Set after the write, which would otherwise replace it with the present time.
      fs::last_write_time(slots, old_time);
    }
    fake = std::make_shared<FakeEngine>();
    fake->slots_file = slots;
    WriterConfig with_data = config();
    with_data.calibration = data;
    state = std::make_shared<WriterState>(std::move(with_data));

    ASSERT_TRUE(writer_answer(*state, ask("hello")));

    // These bytes were read inside load, so the file has to be right before the engine opens the
    // model, not merely by the time of the reply.
    EXPECT_EQ(fake->loads().at(0).slots, data);
    // The old time must survive in the intact case alone: a correct file isn't written again, and
    // every other one is.
    EXPECT_EQ(fs::last_write_time(slots) == old_time, c.name == "intact");
    EXPECT_FALSE(fs::exists(temp / "Fawnlet-ToolCalling.Q4_K_M.237866336.slots.part"));
  }
}

TEST_F(WriterTest, CalibrationIsLeftAloneWithoutDataAndAFailedWriteIsIgnored) {
  const fs::path slots = temp / "Fawnlet-ToolCalling.Q4_K_M.237866336.slots";
  ASSERT_TRUE(writer_answer(*state, ask("hello")));
  EXPECT_FALSE(fs::exists(slots));

  // A folder with something in it can't be replaced by a file, so putting the calibration in place
  // fails. The request must still be answered.
  fs::create_directories(slots / "in the way");
  fake = std::make_shared<FakeEngine>();
  WriterConfig with_data = config();
  with_data.calibration = {1, 2, 3};
  state = std::make_shared<WriterState>(std::move(with_data));
  const WriterReply reply = writer_answer(*state, ask("hello"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(fake->loads().size(), 1u);
  // The failed attempt may not leave its partial file behind.
  EXPECT_FALSE(fs::exists(temp / "Fawnlet-ToolCalling.Q4_K_M.237866336.slots.part"));
}

// The default script echoes the user turn, so a reply handed to the wrong caller would carry
// another number. The single load shows that all eight shared one thread and one model.
TEST_F(WriterTest, ConcurrentCallersEachGetTheirOwnReply) {
  std::vector<std::future<WriterReply>> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      return writer_answer(*state, ask("caller " + std::to_string(i)));
    }));
  }
  for (int i = 0; i < 8; ++i) {
    const WriterReply reply = replies[i].get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "caller " + std::to_string(i));
  }
  EXPECT_EQ(fake->loads().size(), 1u);
}

TEST_F(WriterTest, StopEndsTheGenerationWithTheTextSoFar) {
  // Generates until told to stop, so the test would hang if writer_stop didn't reach this
  // request's flag.
  fake->on_generate = [](std::string_view, const engine::GenerateOptions& options) {
    while (!options.stop->load()) std::this_thread::yield();
    return engine::GenerateResult{"so far ", "stopped", 4, 2, 1, 1};
  };
  auto reply = submit(ask("hello"));
  // submit has already waited for the request's own flag to be in place, so the stop can't fall on
  // an earlier one. It counts even if generation hasn't begun, because the script looks at the
  // flag first.
  writer_stop(*state);
  const WriterReply answer = reply.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "so far");
}

TEST_F(WriterTest, IdleEngineIsDroppedAndLoadedAgainForTheNextRequest) {
  ASSERT_TRUE(writer_answer(*state, ask("first")));
  ASSERT_EQ(fake->loads().size(), 1u);
  // With the clock standing still, a second request must use the model already loaded.
  ASSERT_TRUE(writer_answer(*state, ask("kept")));
  ASSERT_EQ(fake->loads().size(), 1u);

  // The thread may not be waiting yet when the clock first moves, so move it until it drops.
  bool dropped = false;
  // Every round moves the clock by 600 seconds and allows 1 ms of real time for the drop. The
  // limit on rounds turns a model that is never dropped into a failure instead of an endless loop.
  for (int i = 0; i < 10'000 && !dropped; ++i) {
    clock->advance(std::chrono::seconds(600));
    dropped = fake->dropped(1ms);
  }
  ASSERT_TRUE(dropped);

  const WriterReply reply = writer_answer(*state, ask("again"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "again");
  EXPECT_EQ(fake->loads().size(), 2u);
}

TEST_F(WriterTest, FaultInTheThreadStopsServedAndQueuedRequestsAndANewThreadAnswersNext) {
  auto [release, released] = base::make_channel<int>();
  // The script is a std::function, which has to be copyable, so the receiver is held through a
  // shared pointer and copies of the script use the same one.
  auto gate = std::make_shared<base::Receiver<int>>(std::move(released));
  fake->on_generate = [gate](std::string_view prompt,
                             const engine::GenerateOptions&) -> engine::GenerateResult {
    // Holds the first request inside generation until the test sends on `release`. Without the
    // wait the thread could end before the other two were queued, and they would be answered by a
    // new one.
    if (last_user_turn(prompt) == "boom") {
      (void)gate->recv();
      throw std::runtime_error("a fault in generation");
    }
    return engine::GenerateResult{last_user_turn(prompt), "end", 1, 1, 1, 1};
  };
  base::LogCapture log;
  auto served = submit(ask("boom"));
  auto queued_1 = submit(ask("queued 1"));
  auto queued_2 = submit(ask("queued 2"));
  (void)release.send(1);

  for (auto* reply : {&served, &queued_1, &queued_2}) {
    EXPECT_EQ(refusal(reply->get()), kStopped);
  }
  const WriterReply next = writer_answer(*state, ask("next"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->text, "next");
  // The model went with the thread that ended, so the new thread loads it again.
  EXPECT_EQ(fake->loads().size(), 2u);
  // Three requests were refused, but the fault is logged once, by the thread and not by each
  // waiter.
  ASSERT_EQ(log.records("core::writer").size(), 1u);
  EXPECT_EQ(log.records("core::writer")[0].text, "the writer thread ended: a fault in generation");
}

TEST_F(WriterTest, FailedLoadGivesItsTextAndTheNextRequestLoadsAgain) {
  fake->load_failures = 1;
  EXPECT_EQ(refusal(writer_answer(*state, ask("hello"))), kUnreadable);
  // A failed load isn't remembered: the same state tries again, which makes the second load
  // counted below.
  const WriterReply reply = writer_answer(*state, ask("hello"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(fake->loads().size(), 2u);
}

TEST_F(WriterTest, SendToAnEndedThreadIsRefusedAndTheNextRequestStartsANewOne) {
  {
    std::lock_guard lock(state->thread_mutex);
    auto [jobs, receiver] = base::make_channel<WriterJob>();
    // Installs a thread that exists only as a channel. The receiver goes at the end of this block,
    // so the next send fails; that request is refused and the entry forgotten, which lets the one
    // after it start a real thread.
    state->thread = WriterState::Thread{std::move(jobs), ++state->generations};
  }  // the receiver is gone, as when the thread has ended
  EXPECT_EQ(refusal(writer_answer(*state, ask("hello"))), kStopped);
  EXPECT_EQ(refusal(writer_answer(*state, ask("hello"))), "answered: hello");
}

// A waiter whose thread has ended may remove the state's thread only if it is still the one it was
// waiting for. Here generation 1 ends after a newer thread has taken its place.
TEST_F(WriterTest, LateWaiterOfAnEndedThreadLeavesTheNewerThreadInPlace) {
  // A thread of generation 1 whose jobs the test receives.
  auto [jobs, receiver] = base::make_channel<WriterJob>();
  {
    std::lock_guard lock(state->thread_mutex);
    state->thread = WriterState::Thread{std::move(jobs), ++state->generations};
  }
  auto late = submit(ask("late"));
  // While the test holds the job, its reply can still come, so the late caller keeps waiting.
  auto job = receiver.try_recv();
  ASSERT_TRUE(job);
  // Another waiter of that thread has already forgotten it; the next request starts a new one.
  {
    std::lock_guard lock(state->thread_mutex);
    state->thread.reset();
  }
  EXPECT_EQ(refusal(writer_answer(*state, ask("newer"))), "answered: newer");

  // Overwriting the job destroys it along with its way to reply, which wakes the late caller with
  // a refusal.
  job = std::unexpected(base::RecvError::empty);  // the old thread ends without a reply
  EXPECT_EQ(refusal(late.get()), kStopped);

  EXPECT_EQ(refusal(writer_answer(*state, ask("again"))), "answered: again");
  // The first thread never loads, as the test received its job. Had the late waiter removed the
  // newer thread, "again" would have started another one and made a second load.
  EXPECT_EQ(fake->loads().size(), 1u);
}

// Replaces the full-size model with one of a few bytes, so that a download can run to its end. The
// "models" folder isn't created here, so the model starts out missing.
class WriterPrepareTest : public WriterTest {
 protected:
  WriterPrepareTest() {
    fs::create_directories(temp / "served");
    os::put_file(temp / "served" / "tool.gguf", kModel);
    fakecurl::Route route;
    route.address = download_url("https://models.test/vendor/models", "tool.gguf");
    route.source = temp / "served" / "tool.gguf";
    fake_curl.serve(route);
    WriterConfig c = config();
    c.model_folder = temp / "models";
    // Name, size and SHA-256 all match the served file, so the finished download passes as the
    // listed model.
    c.model = {"tool.gguf", kModel.size(), fakecurl::sha256_hex(kModel)};
    c.download_base = "https://models.test/vendor/models";
    c.curl = Curl{fakecurl::FakeCurl::program(), &poll_clock()};
    state = std::make_shared<WriterState>(std::move(c));
  }

  // The download threads outlive a test's objects by a little, so their clock lives on.
  static fakecurl::PollClock& poll_clock() {
    static fakecurl::PollClock clock;
    return clock;
  }
  bool downloaded() {
    // Both parts are needed: the state is idle before a download begins too, and the file may be
    // in place while the download is still finishing.
    return models_present(temp / "models", std::span(&state->config->model, 1)) &&
           download_state(state->download) == DownloadState{DownloadIdle{}};
  }

  static constexpr std::string_view kModel = "a small model file";
  fakecurl::FakeCurl fake_curl{temp.path()};
};

TEST_F(WriterPrepareTest, DoesNothingWhenItCannotRunIsPresentOrIsDownloading) {
  fake->level_value = engine::kLevelAvx2;
  EXPECT_FALSE(writer_prepare(state));
  fake->level_value = engine::kLevelAvx512;

  // Set by hand, so no download has to be caught halfway. It goes back to idle below, leaving the
  // file as the only reason for the next refusal.
  state->download.state = DownloadGetting{30};
  EXPECT_FALSE(writer_prepare(state));
  state->download.state = DownloadIdle{};

  fs::create_directories(temp / "models");
  // The right size with the wrong bytes still counts as present, so the check before a download
  // goes by size and doesn't compute the hash.
  os::put_file(temp / "models" / "tool.gguf", std::string(kModel.size(), 'x'));
  EXPECT_FALSE(writer_prepare(state));
  EXPECT_TRUE(fake_curl.runs().empty());
}

TEST_F(WriterPrepareTest, StartsOneDownloadWhenIdleOrFailed) {
  for (const DownloadState& before :
       {DownloadState{DownloadIdle{}}, DownloadState{DownloadFailed{"The download stopped."}}}) {
    SCOPED_TRACE(before.index());
    // The first round leaves a finished model behind, and with it in place the second would have
    // nothing to download.
    fs::remove_all(temp / "models");
    state->download.state = before;
    // The fake curl keeps its runs across both rounds, so each round compares with the count it
    // started from.
    const auto runs_before = fake_curl.runs().size();

    EXPECT_TRUE(writer_prepare(state));
    ASSERT_TRUE(eventually([&] { return downloaded(); }));
    EXPECT_EQ(fake_curl.runs().size(), runs_before + 1);
    EXPECT_EQ(fake_curl.runs().back().address, "https://models.test/vendor/models/tool.gguf");
  }
}

}  // namespace
}  // namespace pelko::core
