// The runner on the real engine, with a small synthetic model standing in for the model file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pelko/base/json.hpp"
#include "pelko/core/writer.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::core {
namespace {

namespace fs = std::filesystem;

// A call like the page's: a user turn with a fixed lead, and at most `tokens` to write.
WriterRequest ask(std::string text, std::uint64_t tokens) {
  WriterRequest request;
  request.system =
      "You answer requests from the page with short replies and call tools when asked to.";
  request.turns.push_back({engine::ChatRole::kUser, std::move(text)});
  request.token_limit = tokens;
  return request;
}

TEST(WriterOnTheEngine, AnswersFromTheModelFileAndKeepsTheEngine) {
  os::TempFolder folder;
  const ModelFile& row = tool_model_files()[0];
  const fs::path model = folder / row.name;
  // The reader ignores what follows the tensors, so the small model passes for the full file.
  engine::testkit::synthetic_model(engine::testkit::ModelSpec{}).write_file(model);
  fs::resize_file(model, row.size);

  WriterConfig config;
  config.model_folder = folder.path();
  config.engine = engine_writer([] { return engine::kLevelAvx512; });
  WriterState state(std::move(config));

  const std::string lead(600, 'a');
  const WriterReply first = writer_answer(state, ask(lead + " hello", 4));
  ASSERT_TRUE(first) << first.error();
  EXPECT_GT(first->read, 0u);
  EXPECT_GT(first->wrote, 0u);
  EXPECT_LE(first->wrote, 4u);
  EXPECT_GT(first->ms_read, 0.0);
  EXPECT_GE(first->ms_write, 0.0);

  const WriterReply second = writer_answer(state, ask(lead + " there", 4));
  ASSERT_TRUE(second) << second.error();
  EXPECT_LT(second->read, first->read);

  WriterRequest call = ask("call the tool", 64);
  call.grammar = R"(root ::= "{\"name\":\"" [a-z] [a-z]? [a-z]? "\",\"arguments\":{}}")";
  const WriterReply tool = writer_answer(state, call);
  ASSERT_TRUE(tool) << tool.error();
  const auto parsed = base::json_parse(tool->text);
  ASSERT_TRUE(parsed) << tool->text;
  EXPECT_TRUE(parsed->contains("name"));

  EXPECT_TRUE(fs::exists(folder / "Fawnlet-ToolCalling.Q4_K_M.237866336.slots"));
}

}  // namespace
}  // namespace pelko::core
