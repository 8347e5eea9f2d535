/*
 * Calls the command handler as a page would, with a caller, a command name and a JSON body, and
 * compares the answer, the messages sent to the service and the state left behind. Table tests
 * push many bodies through one command, while others replace a member of `parts`, such as the
 * thread starter, the writer or curl, before they make the call. sent() hands back what has come
 * since it was last read, so a leftover message fails the next comparison. EngineCommandsTest adds
 * a model file and a recording runner to the common fixture, and GetModelTest adds gated downloads
 * on real threads. Responder and AsyncRuntime are also tested without a command, and the final
 * test feeds cut, random and mistyped bodies to the commands.
 */
#include "pelko/app/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands_fixture.hpp"
#include "pelko/app/phone_state.hpp"
#include "pelko/base/json.hpp"
#include "pelko/core/fakecurl/fake_curl.hpp"

namespace pelko::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A success whose value is JSON null. It differs from refused(), which fills the error side of the
// same type, so comparing answers tells the two apart.
CommandAnswer null_answer() { return json(nullptr); }
CommandAnswer refused(std::string text) { return std::unexpected(std::move(text)); }

// One call with the answer and the messages it must produce. An empty `sent` is a check too:
// nothing may reach the service.
struct Row {
  CommandCaller caller;
  std::string_view name;
  std::string body;
  CommandAnswer answer;
  std::vector<std::string> sent;
};

// Runs each row and checks the answer and what went to the service.
class CommandTableTest : public CommandsTest {
 protected:
  // Rows run in order on one fixture, so the state that one row leaves is there for the next.
  // sent() is read once for each row, which keeps the messages of different rows apart.
  void run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " " + row.body.substr(0, 80));
      EXPECT_EQ(call(row.caller, row.name, row.body), row.answer);
      EXPECT_EQ(sent(), row.sent);
    }
  }
};

// The three commands share one argument shape, and the message sent is the command's own name, the
// id and the text, joined by spaces.
TEST_F(CommandTableTest, QuillCommandsTakeAnUnsigned64BitJobIdThenText) {
  for (std::string_view name : {"quill_replied", "quill_step", "quill_job"}) {
    const std::string n_error = "invalid args `n` for command `" + std::string(name) +
                                "`: expected an integer from 0 to 2^64 - 1, found ";
    // 18446744073709551615 is 2^64 - 1, the largest id. One more no longer fits an unsigned 64-bit
    // integer, so the JSON parser makes it a float and the refusal says "a float" for a whole
    // number. 1.0 and 1e2 are floats for the same parser, whatever their value. The order of the
    // keys in the body does not matter, and an empty body counts as an object without keys, hence
    // the missing key error.
    run({
        {kMainCaller,
         name,
         R"({"n":0,"text":"hello"})",
         null_answer(),
         {std::string(name) + " 0 hello"}},
        {kMainCaller,
         name,
         R"({"text":"last","n":18446744073709551615})",
         null_answer(),
         {std::string(name) + " 18446744073709551615 last"}},
        {kMainCaller, name, R"({"n":-1,"text":"x"})", refused(n_error + "a negative integer"), {}},
        {kMainCaller, name, R"({"n":2.5,"text":"x"})", refused(n_error + "a float"), {}},
        {kMainCaller, name, R"({"n":1.0,"text":"x"})", refused(n_error + "a float"), {}},
        {kMainCaller, name, R"({"n":1e2,"text":"x"})", refused(n_error + "a float"), {}},
        {kMainCaller,
         name,
         R"({"n":18446744073709551616,"text":"x"})",
         refused(n_error + "a float"),
         {}},
        {kMainCaller, name, R"({"n":"5","text":"x"})", refused(n_error + "a string"), {}},
        {kMainCaller, name, R"({"n":null,"text":"x"})", refused(n_error + "null"), {}},
        // "n" is read first, so its error wins over a missing text.
        {kMainCaller, name, R"({"n":true})", refused(n_error + "a boolean"), {}},
        {kMainCaller,
         name,
         R"({"n":1})",
         refused("invalid args `text` for command `" + std::string(name) + "`: command " +
                 std::string(name) + " missing required key text"),
         {}},
        {kMainCaller,
         name,
         R"({"n":1,"text":["x"]})",
         refused("invalid args `text` for command `" + std::string(name) +
                 "`: expected a string, found an array"),
         {}},
        {kMainCaller,
         name,
         "",
         refused("invalid args `n` for command `" + std::string(name) + "`: command " +
                 std::string(name) + " missing required key n"),
         {}},
    });
  }
}

TEST_F(CommandTableTest, SignedInHandsOnATokenOf1To4095BytesAndRecordsWhetherItWasUsable) {
  const std::string ascii_4095(4095, 't');
  const std::string ascii_4096(4096, 't');
  // The limit counts bytes, not characters. One ASCII byte and 2047 two-byte characters make 1 +
  // 4094 = 4095 bytes, which still passes. 2048 two-byte characters make 4096 bytes, which does
  // not, though both texts have 2048 characters.
  std::string two_byte_4095 = "t";
  std::string two_byte_4096;
  for (int i = 0; i < 2047; ++i) two_byte_4095 += "\xC3\xA9";
  for (int i = 0; i < 2048; ++i) two_byte_4096 += "\xC3\xA9";
  // `usable` is also the value that view.signed_in must have after the call.
  struct SignRow {
    std::string body;
    bool usable;
    std::string sent;
  };
  const std::vector<SignRow> rows = {
      {json{{"token", ascii_4095}}.dump(), true, "signed_in " + ascii_4095},
      {json{{"token", two_byte_4095}}.dump(), true, "signed_in " + two_byte_4095},
      {R"({"token":"t"})", true, "signed_in t"},
      {json{{"token", ascii_4096}}.dump(), false, "signed_in <none>"},
      {json{{"token", two_byte_4096}}.dump(), false, "signed_in <none>"},
      {R"({"token":""})", false, "signed_in <none>"},
      {R"({"token":null})", false, "signed_in <none>"},
      {R"({})", false, "signed_in <none>"},
      {"", false, "signed_in <none>"},
  };
  for (const SignRow& row : rows) {
    // Cut short because some bodies hold a token of about 4 KB.
    SCOPED_TRACE(row.body.substr(0, 40));
    // Starts from the opposite value, so the check below passes only if the command wrote the flag
    // itself.
    app().view.with([&](AppView& view) { view.signed_in = !row.usable; });
    EXPECT_EQ(call("signed_in", row.body), null_answer());
    EXPECT_EQ(app().view.with([](AppView& view) { return view.signed_in; }), row.usable);
    EXPECT_EQ(sent(), std::vector<std::string>{row.sent});
  }
  // A refused call must leave the flag as it was. Both starting values are tried, since with one
  // alone a stray write of that same value would go unseen.
  for (bool before : {true, false}) {
    app().view.with([&](AppView& view) { view.signed_in = before; });
    EXPECT_EQ(call("signed_in", R"({"token":5})"),
              refused("invalid args `token` for command `signed_in`: expected a string or null, "
                      "found an integer"));
    EXPECT_EQ(app().view.with([](AppView& view) { return view.signed_in; }), before);
    EXPECT_TRUE(sent().empty());
  }
}

// An id in upper case is accepted and sent on in lower case. A string of the wrong length or with
// a character that is no hex digit is dropped quietly: the page gets null and nothing is sent.
// Only a value that is not a string gives an error, even 81985529216486895, which is
// 0x0123456789abcdef written in decimal.
TEST_F(CommandTableTest, RemovePhoneTakesExactly16HexDigitsInEitherCase) {
  run({
      {kPhoneCaller,
       "remove_phone",
       R"({"id":"0123456789abcdef"})",
       null_answer(),
       {"remove_phone 0123456789abcdef"}},
      {kPhoneCaller,
       "remove_phone",
       R"({"id":"0123456789ABCDEF"})",
       null_answer(),
       {"remove_phone 0123456789abcdef"}},
      {kPhoneCaller, "remove_phone", R"({"id":"01234567"})", null_answer(), {}},
      {kPhoneCaller, "remove_phone", R"({"id":"0123456789abcdef0"})", null_answer(), {}},
      {kPhoneCaller, "remove_phone", R"({"id":"0123456789abcdeg"})", null_answer(), {}},
      {kPhoneCaller, "remove_phone", R"({"id":"01234567 9abcdef"})", null_answer(), {}},
      {kPhoneCaller, "remove_phone", R"({"id":""})", null_answer(), {}},
      {kPhoneCaller,
       "remove_phone",
       R"({"id":81985529216486895})",
       refused("invalid args `id` for command `remove_phone`: expected a string, found an "
               "integer"),
       {}},
  });
}

TEST_F(CommandTableTest, CodeAndStopCommandsPassTheirMessageOn) {
  // Puts a code in the view, so that its removal by hide_code can be seen at the end.
  app().view.with([](AppView& view) { view.code = "<svg/>"; });
  // Commands without arguments take an empty body, an empty object or an object with unknown keys
  // alike. app_version is answered from the program itself and sends nothing.
  run({
      {kPhoneCaller, "show_code", "", null_answer(), {"show_code"}},
      {kPhoneCaller, "hide_code", "", null_answer(), {"hide_code"}},
      // With no code shown it still tells the service.
      {kPhoneCaller, "hide_code", "{}", null_answer(), {"hide_code"}},
      {kPhoneCaller, "stop_phones", R"({"extra":1})", null_answer(), {"stop_phones"}},
      {kMainCaller, "app_version", "", CommandAnswer(json("0.3.7")), {}},
  });
  // hide_code does two things: it empties the code in the view and it tells the service.
  EXPECT_EQ(app().view.with([](AppView& view) { return view.code; }), std::nullopt);
}

TEST_F(CommandsTest, TheLocalPagesCallTheirCommandsFromEitherWindow) {
  for (const CommandCaller& caller : {kPhoneCaller, kBarCaller}) {
    EXPECT_EQ(call(caller, "stop_phones", ""), null_answer());
    EXPECT_EQ(call(caller, "show_code", ""), null_answer());
  }
  // Read once after both callers, so this also fixes the order of the messages: they arrive in the
  // order of the calls.
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"stop_phones", "show_code", "stop_phones", "show_code"}));
}

TEST_F(CommandsTest, PhoneStateAnswersTheRecordOfTheViewAsCommandsLeftIt) {
  // The record is built twice below, once by the command and once by the test. Fixed figures make
  // the two equal; readings of a live machine could differ between them. `parts` keeps only a
  // pointer, so this object has to outlive the calls.
  const os::fakes::FixedFigures figures;
  parts.figures = &figures;
  EXPECT_EQ(call("signed_in", R"({"token":"t"})"), null_answer());
  app().view.with([](AppView& view) { view.code = "<svg/>"; });
  EXPECT_EQ(call(kPhoneCaller, "hide_code", ""), null_answer());
  for (const CommandCaller& caller : {kPhoneCaller, kBarCaller}) {
    const CommandAnswer answer = call(caller, "phone_state", "");
    ASSERT_TRUE(answer.has_value());
    // Comparing with the same function that builds the record would not show a stale view, so the
    // two fields changed by the earlier commands are also checked by value.
    EXPECT_EQ(*answer, phone_state_json(app(), figures));
    EXPECT_EQ((*answer)["signedIn"], true);
    EXPECT_EQ((*answer)["code"], nullptr);
  }
  // This call names no caller and so comes from the fixture's default one, which has no grant for
  // phone_state.
  EXPECT_EQ(call("phone_state", ""), refused("Command phone_state not allowed by ACL"));
}

// White space around the name is ignored, as " light " and "\tauto\n" show. A string that names no
// mode is answered with null and changes nothing, while a value of another type is refused.
TEST_F(CommandsTest, FindModeSavesOnlyATextThatNamesAMode) {
  struct ModeRow {
    std::string body;
    CommandAnswer answer;
    // The mode in force after the row. The rows share one state, so a row that saves nothing
    // repeats the mode of the row before it: "" and 5 both leave accurate in place.
    core::FindMode after;
  };
  const std::vector<ModeRow> rows = {
      {R"({"mode":" light "})", null_answer(), core::FindMode::light},
      {R"({"mode":"Light"})", null_answer(), core::FindMode::light},
      {R"({"mode":"accurate"})", null_answer(), core::FindMode::accurate},
      {R"({"mode":""})", null_answer(), core::FindMode::accurate},
      {R"({"mode":5})",
       refused("invalid args `mode` for command `find_mode`: expected a string, found an integer"),
       core::FindMode::accurate},
      {R"({"mode":"\tauto\n"})", null_answer(), core::FindMode::automatic},
  };
  for (const ModeRow& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(call(kPhoneCaller, "find_mode", row.body), row.answer);
    EXPECT_EQ(core::find_mode_get(*look), row.after);
    // The mode is held in memory and in find.txt. Both are checked after each row, so neither may
    // change without the other.
    const auto saved = os::file_bytes(folder / "find.txt");
    EXPECT_EQ(core::find_mode_parse(std::string(saved.begin(), saved.end())), row.after);
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(CommandsTest, RefusesCallersWithoutAGrantAndNamesWithoutACommand) {
  // Each of these pairs a known window name with an address that does not belong to it. The name
  // alone must not be enough: kPhoneCaller may call stop_phones, but the phone window showing a
  // page of kBase may not.
  const CommandCaller elsewhere{"main", "main", "https://elsewhere.invalid"};
  const CommandCaller remote_in_phone{"phone", "phone", kBase};
  // Names are matched whole and exactly. A different case, a trailing space or line break, or an
  // added character makes another name, and the refusal repeats the name as it was given.
  for (const CommandCaller& caller : {kMainCaller, kPhoneCaller, kBarCaller, elsewhere}) {
    for (std::string_view name :
         {"open_everything", "Stop_phones", "stop_phones ", "", "listen\n", "engine_write2"}) {
      EXPECT_EQ(call(caller, name, "{}"),
                refused("Command " + std::string(name) + " not allowed by ACL"));
    }
  }
  // A page is refused a command granted only to the other pages, whatever its body.
  EXPECT_EQ(call(kPhoneCaller, "signed_in", R"({"token":"t"})"),
            refused("Command signed_in not allowed by ACL"));
  // The body is one byte over the limit, yet the answer is about the grant. The grant is checked
  // before the size, so a page without one learns nothing about its body.
  EXPECT_EQ(call(kMainCaller, "stop_phones", std::string(kMaxArgumentBytes + 1, ' ')),
            refused("Command stop_phones not allowed by ACL"));
  EXPECT_EQ(call(remote_in_phone, "stop_phones", ""),
            refused("Command stop_phones not allowed by ACL"));
  EXPECT_EQ(call(elsewhere, "app_version", ""), refused("Command app_version not allowed by ACL"));
  EXPECT_TRUE(sent().empty());

  // Only behind a grant does a name without a command reach the shell's own refusal.
  context.grants["open_everything"] = context.grants.at("app_version");
  // The same name was refused by the ACL above. With a grant copied from app_version it passes
  // that check, and only then does the lookup of the command fail, with a different text.
  EXPECT_EQ(call("open_everything", "{}"), refused("Command open_everything not found"));
}

TEST_F(CommandsTest, ArgumentBodiesAreOneJsonObjectOfAtMost4MiB) {
  // Fills the text so that the whole body is exactly as long as the limit. The frame
  // {"n":1,"text":""} takes 17 bytes, which leaves 4194304 - 17 = 4194287 letters. They need no
  // escapes, so each takes one byte.
  const std::string quote_free(kMaxArgumentBytes - std::string_view(R"({"n":1,"text":""})").size(),
                               'x');
  const std::string largest = R"({"n":1,"text":")" + quote_free + R"("})";
  ASSERT_EQ(largest.size(), kMaxArgumentBytes);
  EXPECT_EQ(call("quill_job", largest), null_answer());
  EXPECT_EQ(sent(), std::vector<std::string>{"quill_job 1 " + quote_free});
  // A space after the object is valid JSON, but it makes the body one byte too long. The size is
  // taken from the raw body, white space included.
  EXPECT_EQ(call("quill_job", largest + " "), refused(std::string(kTooLarge)));

  const std::string not_object = "invalid args for command `quill_job`: not a JSON object";
  // Valid JSON of another type, broken JSON, two objects in a row and a trailing comma share one
  // answer. A lone space belongs here as well, unlike the empty body, which stands for no
  // arguments.
  for (std::string_view body : {"[]", "5", "null", "\"{}\"", "{", "{} {}", "{\"n\":1,}", " "}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("quill_job", body), refused(not_object));
  }
  // Nested 200 deep: the answer must be the ordinary refusal, however deep the brackets go.
  EXPECT_EQ(call("quill_job", std::string(200, '[') + std::string(200, ']')), refused(not_object));
  // White space around the object is JSON's own.
  EXPECT_EQ(call("quill_job", " {\"n\":2,\"text\":\"a\"}\n"), null_answer());
  // Just one message: none of the refused bodies above reached the service.
  EXPECT_EQ(sent(), std::vector<std::string>{"quill_job 2 a"});
}

TEST_F(CommandsTest, PhoneWindowShowsThePairingWindowOrAnswersTheWindowError) {
  EXPECT_EQ(call("phone_window", ""), null_answer());
  EXPECT_TRUE(shell.window_host.window("phone").has_value());
  // Closed so that the next call has to create the window again and meets the failure set up
  // below; an open window could be shown without being created.
  ASSERT_TRUE(shell.window_host.close("phone"));

  // The number counts create calls from the start of the test. The first was used by the
  // successful call above, so the second one fails.
  shell.window_host.fail_call("create", 2, "The window could not be made.");
  // The text of the window error reaches the page unchanged, as the refusal of the command.
  EXPECT_EQ(call("phone_window", "{}"), refused("The window could not be made."));
  EXPECT_FALSE(shell.window_host.window("phone").has_value());
  EXPECT_TRUE(sent().empty());
}

// The body names the event and the handler, but the window comes from the caller, so a page
// registers for itself and cannot name another window.
TEST_F(CommandsTest, ListenRegistersTheCallingWebViewsHandle) {
  EXPECT_EQ(call(kPhoneCaller, "listen", R"({"event":"phone","target":"any","handler":7})"),
            null_answer());
  EXPECT_EQ(call(kBarCaller, "listen",
                 R"({"event":"a-b_c:d/E9","target":"any","handler":18446744073709551615})"),
            null_answer());
  // The first field is the label of the calling window. The second handler is 2^64 - 1, which must
  // arrive without loss; a double could not hold it exactly.
  EXPECT_EQ(shell.bus.listens(),
            (std::vector<ListenCall>{{"phone", "phone", 7},
                                     {"bar", "a-b_c:d/E9", 18446744073709551615u}}));

  // One text covers an empty name and one with a space, a dot or a letter outside ASCII. It says
  // "found a string" because the type was right and the content was not.
  const std::string bad_event =
      "invalid args `event` for command `listen`: expected a name of letters, digits, \"-\", "
      "\"_\", \":\" and \"/\", found a string";
  // A missing target is refused rather than taken as "any", and "any" is the one value accepted
  // here.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"event":"","target":"any","handler":1})", bad_event},
      {R"({"event":"a b","target":"any","handler":1})", bad_event},
      {R"({"event":"caf\u00e9","target":"any","handler":1})", bad_event},
      {R"({"event":"a.b","target":"any","handler":1})", bad_event},
      {R"({"event":"phone","target":"main","handler":1})",
       "invalid args `target` for command `listen`: expected \"any\", found a string"},
      {R"({"event":"phone","handler":1})",
       "invalid args `target` for command `listen`: command listen missing required key target"},
      {R"({"event":"phone","target":"any","handler":-1})",
       "invalid args `handler` for command `listen`: expected an integer from 0 to 2^64 - 1, "
       "found a negative integer"},
      {R"({"event":"phone","target":"any"})",
       "invalid args `handler` for command `listen`: command listen missing required key "
       "handler"},
  };
  for (const auto& [body, text] : refusals) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call(kPhoneCaller, "listen", body), refused(text));
  }
  // Counts listens that reached the bus. The refusals above stopped at their arguments, so after
  // the two good calls this is the third.
  shell.bus.fail_call("listen", 3, "The page is gone.");
  EXPECT_EQ(call(kPhoneCaller, "listen", R"({"event":"phone","target":"any","handler":1})"),
            refused("The page is gone."));
  // The failed listen left no entry behind.
  EXPECT_EQ(shell.bus.listens().size(), 2u);
}

TEST_F(CommandsTest, ABodyThatThrowsIsRefusedAsAFailedCommand) {
  // Throws while the command is being carried out. The exception must end as an answer to the page
  // instead of leaving the handler. A starter that returns false is treated quite differently: it
  // ends the program.
  parts.start_thread = [](std::move_only_function<void()>) -> bool {
    throw std::runtime_error("no threads today");
  };
  EXPECT_EQ(call(kPhoneCaller, "get_model", ""), refused(std::string(kCommandFailed)));
}

// A page waits for its answer, so a responder gives exactly one: the first resolve or reject
// counts, and one destroyed unused refuses by itself.
TEST(ResponderTest, AnswersOnceAndADroppedOneRefuses) {
  // Declared outside both blocks because the responders write to it as late as their own
  // destruction.
  std::vector<CommandAnswer> answers;
  {
    Responder responder([&](CommandAnswer answer) { answers.push_back(std::move(answer)); });
    EXPECT_TRUE(responder);
    // Moving hands over the duty to answer. The source becomes empty, so its destruction adds no
    // refusal.
    Responder moved(std::move(responder));
    EXPECT_FALSE(responder);
    moved.resolve(1);
    // The answer has been given, so this has no effect: "again" does not appear in the list below.
    moved.reject("again");
    EXPECT_FALSE(moved);
  }
  {
    Responder dropped([&](CommandAnswer answer) { answers.push_back(std::move(answer)); });
  }
  // json(1) comes from resolve and the refusal from the end of `dropped`. A third entry would mean
  // that some responder answered twice.
  EXPECT_EQ(answers, (std::vector<CommandAnswer>{json(1), refused(std::string(kCommandFailed))}));
}

// Shares one Runner between the test and the function put into `parts`. Until use_runner() is
// called, the fixture's own writer stays in place.
class EngineCommandsTest : public CommandsTest {
 protected:
  const core::ModelFile& model() const { return writer->config->model; }
  // The model file, `short_by` bytes short of its listed size, as a sparse file.
  void put_model(std::uint64_t short_by = 0) {
    fs::create_directories(folder / "tool");
    os::put_file(folder / "tool" / model().name, "");
    // Growing the empty file sets its length without writing its content, so a file of the full
    // listed size is made quickly and takes little room where the file system supports sparse
    // files.
    fs::resize_file(folder / "tool" / model().name, model().size - short_by);
  }
  // Turns a refusal into text too, so an unexpected one shows up in the failed comparison instead
  // of being read as a value.
  std::string state_text() {
    const CommandAnswer answer = call("engine_state", "");
    return answer ? base::json_write(*answer) : "refused: " + answer.error();
  }

  // The requests the runner was given, and what it answers.
  struct Runner {
    // Guards `requests`, since a write may be carried out on another thread than the test's.
    std::mutex mutex;
    std::vector<core::WriterRequest> requests;
    // The numbers are, in order, the tokens read and written and the milliseconds of each; the
    // JSON answer gives them as read, wrote, msRead and msWrite. Tests assign another function to
    // get errors or exceptions.
    std::function<core::WriterReply()> reply = [] {
      return core::WriterReply(core::WriterResult{"the text", 3, 2, 1.5, 2.5});
    };
  };
  void use_runner() {
    // Copies the shared pointer, so the Runner lives as long as the function in `parts`, even past
    // the fixture's own member.
    parts.writer_answer = [runner = runner](core::WriterState&, core::WriterRequest request) {
      std::lock_guard lock(runner->mutex);
      runner->requests.push_back(std::move(request));
      // Runs with the mutex held, so a reply must not lock it again. If the reply throws, the
      // guard releases the mutex on the way out.
      return runner->reply();
    };
  }
  std::size_t runner_calls() {
    std::lock_guard lock(runner->mutex);
    return runner->requests.size();
  }

  std::shared_ptr<Runner> runner = std::make_shared<Runner>();
};

TEST_F(EngineCommandsTest, EngineStateAsksTheLevelThenTheFileThenTheDownload) {
  put_model();
  // The complete file is in place, yet the answer is "unsupported": the level is asked first and
  // overrides everything after it.
  engine->level_value = engine::kLevelAvx2;
  EXPECT_EQ(state_text(), R"({"state":"unsupported"})");
  engine->level_value = engine::kLevelAvx512;
  EXPECT_EQ(state_text(), R"({"state":"ready"})");

  // One byte short of the listed size is enough for the file to count as missing, so a download
  // cut off near its end is not taken for a model.
  put_model(1);
  EXPECT_EQ(state_text(), R"({"state":"missing"})");
  // With the file incomplete, the download decides the answer. 0 percent is already "getting", not
  // "missing".
  writer->download.state = core::DownloadGetting{0};
  EXPECT_EQ(state_text(), R"({"percent":0,"state":"getting"})");
  writer->download.state = core::DownloadGetting{99};
  EXPECT_EQ(state_text(), R"({"percent":99,"state":"getting"})");
  writer->download.state = core::DownloadFailed{"The download stopped."};
  EXPECT_EQ(state_text(), R"({"state":"failed","why":"The download stopped."})");
  // A failed download of a present file does not matter.
  put_model();
  // The state is still DownloadFailed here; the complete file is looked at first and hides it.
  EXPECT_EQ(state_text(), R"({"state":"ready"})");
}

TEST_F(EngineCommandsTest, PrepareAndStopReachTheRunner) {
  // Too low for the model, so engine_prepare answers null and leaves the download idle instead of
  // starting one.
  engine->level_value = engine::kLevelAvx2;
  EXPECT_EQ(call("engine_prepare", ""), null_answer());
  EXPECT_EQ(core::download_state(writer->download), core::DownloadState{core::DownloadIdle{}});
  EXPECT_FALSE(writer->stop->load());
  EXPECT_EQ(call("engine_stop", ""), null_answer());
  // The flag goes up even though nothing is being written.
  EXPECT_TRUE(writer->stop->load());
}

// No message is dropped or refused for its shape: four go in and four turns come out.
TEST_F(EngineCommandsTest, EngineWriteFoldsTheMessagesIntoTurns) {
  use_runner();
  EXPECT_EQ(
      call("engine_write",
           R"({"system":"be brief","maxTokens":64,"messages":[)"
           R"({"role":"assistant","content":"first"},{"role":"Assistant","content":"second"},)"
           R"("third",{"role":"assistant","content":5}]})"),
      CommandAnswer(
          json::parse(R"({"msRead":1.5,"msWrite":2.5,"read":3,"text":"the text","wrote":2})")));
  ASSERT_EQ(runner_calls(), 1u);
  const core::WriterRequest& request = runner->requests[0];
  EXPECT_EQ(request.system, "be brief");
  EXPECT_EQ(request.token_limit, 64u);
  EXPECT_EQ(request.grammar, std::nullopt);
  ASSERT_EQ(request.turns.size(), 4u);
  // Only the exact role "assistant" gives an assistant turn; "Assistant" with a capital becomes a
  // user turn. The bare string "third" is no object, so it becomes a user turn without content.
  // The content 5 is no string and becomes empty, while its role is kept.
  const std::vector<std::pair<engine::ChatRole, std::string>> turns = {
      {engine::ChatRole::kAssistant, "first"},
      {engine::ChatRole::kUser, "second"},
      {engine::ChatRole::kUser, ""},
      {engine::ChatRole::kAssistant, ""}};
  for (std::size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(request.turns[i].role, turns[i].first) << i;
    EXPECT_EQ(request.turns[i].content, turns[i].second) << i;
  }
}

TEST_F(EngineCommandsTest, EngineWriteArgumentsAreReadInOrderAndRefusedBeforeTheRunner) {
  use_runner();
  // The three required arguments in a valid form, without the outer braces, so that a grammar can
  // be added behind them.
  const std::string rest = R"("system":"s","messages":[],"maxTokens":1)";
  struct GrammarRow {
    std::string body;
    std::optional<std::string> grammar;
  };
  // A missing grammar and a null one both reach the runner as no grammar at all.
  for (const GrammarRow& row : std::vector<GrammarRow>{
           {"{" + rest + "}", std::nullopt},
           {"{" + rest + R"(,"grammar":null})", std::nullopt},
           {"{" + rest + R"(,"grammar":"root ::= \"x\""})", std::string("root ::= \"x\"")}}) {
    SCOPED_TRACE(row.body);
    ASSERT_TRUE(call("engine_write", row.body).has_value());
    // Taken only after the call has answered. The runner locks the same mutex during the call, so
    // holding it across the call would leave both waiting for each other.
    std::lock_guard lock(runner->mutex);
    EXPECT_EQ(runner->requests.back().grammar, row.grammar);
  }
  const std::size_t before = runner_calls();
  const std::string max_error =
      "invalid args `maxTokens` for command `engine_write`: expected an integer from 0 to 2^64 - "
      "1, found ";
  // Where a body has two faults, the first argument read is the one reported. A missing system
  // wins over bad messages and a bad maxTokens, and a missing maxTokens wins over a bad grammar.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"{" + rest + R"(,"grammar":5})",
       "invalid args `grammar` for command `engine_write`: expected a string or null, found an "
       "integer"},
      {R"({"system":"s","messages":[],"maxTokens":-1})", max_error + "a negative integer"},
      {R"({"system":"s","messages":[],"maxTokens":2.5})", max_error + "a float"},
      {R"({"system":"s","messages":{},"maxTokens":1})",
       "invalid args `messages` for command `engine_write`: expected an array, found an object"},
      {R"({"messages":"x","maxTokens":-1})",
       "invalid args `system` for command `engine_write`: command engine_write missing required "
       "key system"},
      {R"({"system":"s","messages":[],"grammar":5})",
       "invalid args `maxTokens` for command `engine_write`: command engine_write missing "
       "required key maxTokens"},
  };
  for (const auto& [body, text] : refusals) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("engine_write", body), refused(text));
  }
  // An argument error in any place, even in the last argument, must be found before the runner is
  // called.
  EXPECT_EQ(runner_calls(), before);
}

TEST_F(EngineCommandsTest, EngineWriteAnswersTheRunnersResultErrorOrFailure) {
  use_runner();
  const std::string body = R"({"system":"","messages":["hi"],"maxTokens":8})";
  // JSON has no form for NaN or infinity, so a time with such a value is written as null while the
  // other fields keep theirs.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  runner->reply = [&] { return core::WriterReply(core::WriterResult{"t", 1, 2, nan, 4.25}); };
  EXPECT_EQ(base::json_write(*call("engine_write", body)),
            R"({"msRead":null,"msWrite":4.25,"read":1,"text":"t","wrote":2})");
  runner->reply = [&] { return core::WriterReply(core::WriterResult{"", 0, 0, 0.5, -inf}); };
  EXPECT_EQ(base::json_write(*call("engine_write", body)),
            R"({"msRead":0.5,"msWrite":null,"read":0,"text":"","wrote":0})");
  // An error returned by the runner reaches the page word for word. An exception, set up further
  // down, is replaced by a fixed text, so its own message is not shown.
  runner->reply = [] { return core::WriterReply(std::unexpected("The model isn't ready.")); };
  EXPECT_EQ(call("engine_write", body), refused("The model isn't ready."));
  runner->reply = []() -> core::WriterReply { throw std::runtime_error("the runner broke"); };
  EXPECT_EQ(call("engine_write", body), refused(std::string(kJobNotFinished)));
}

// The real runner over a model that writes until it is stopped, while the window thread stops
// it: the write answers once, with what the model wrote.
TEST_F(EngineCommandsTest, EngineStopEndsAWriteUnderWay) {
  put_model();
  // Set by the model once it is generating, so that the stop below falls inside the write and not
  // before it.
  std::promise<void> writing;
  engine->on_generate = [&](const engine::GenerateOptions& options) {
    writing.set_value();
    while (!options.stop->load()) std::this_thread::yield();
    return engine::GenerateResult{"cut short", "stopped", 4, 1, 1.0, 2.0};
  };
  auto [tx, rx] = base::make_channel<CommandAnswer>();
  // Goes to the handler directly: call() returns the answer and so has to wait for it, and this
  // write does not end until the same thread has sent engine_stop.
  invoke_handler(parts, "engine_write",
                 R"({"system":"s","messages":[{"role":"user","content":"go"}],"maxTokens":8})",
                 kMainCaller, Responder([tx = std::move(tx)](CommandAnswer answer) mutable {
                   (void)tx.send(std::move(answer));
                 }));
  writing.get_future().wait();
  // Has to be handled while the write is still running; if it queued behind the write, the test
  // would hang here.
  EXPECT_EQ(call("engine_stop", ""), null_answer());
  const auto answer = rx.recv();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error();
  // A stopped write is a success with the text so far, not an error.
  EXPECT_EQ((**answer)["text"], "cut short");
  // The sender lives in the responder. Once that is gone the channel reports disconnected, which
  // proves that no second answer was sent.
  EXPECT_EQ(rx.recv().error(), base::RecvError::disconnected);
}

TEST_F(CommandsTest, UpdateStateAnswersTheSelfUpdateState) {
  const auto state_text = [&] { return base::json_write(*call("update_state", "")); };
  EXPECT_EQ(state_text(), R"({"state":"idle"})");
  {
    // Released at the end of the block, before update_state reads the same state.
    std::lock_guard lock(update->mutex);
    update->state = core::UpdateGetting{0};
  }
  EXPECT_EQ(state_text(), R"({"percent":0,"state":"getting"})");
  // The update state still holds UpdateGetting{0}, but the answer becomes 40: once the slot
  // reports a download, its percent is the one shown.
  update->slot.state = core::DownloadGetting{40};
  EXPECT_EQ(state_text(), R"({"percent":40,"state":"getting"})");
  {
    std::lock_guard lock(update->mutex);
    update->state = core::UpdateInstalling{};
  }
  EXPECT_EQ(state_text(), R"({"state":"installing"})");
  {
    std::lock_guard lock(update->mutex);
    update->state = core::UpdateFailed{"The update isn't signed."};
  }
  EXPECT_EQ(state_text(), R"({"state":"failed","why":"The update isn't signed."})");
}

TEST_F(CommandsTest, UpdateStartRunsOneUpdateOnAThreadOfItsOwn) {
  core::fakecurl::FakeCurl fake_curl{folder.path()};
  // Static, so it is still there for anything that uses the clock after this test has ended.
  static core::fakecurl::PollClock clock;
  update->curl = core::Curl{core::fakecurl::FakeCurl::program(), &clock};
  update->base = "https://updates.test";
  std::vector<std::move_only_function<void()>> bodies;
  // Keeps the body instead of running it, so the test can look at the state both before and after
  // the update has run.
  parts.start_thread = [&](std::move_only_function<void()> body) {
    bodies.push_back(std::move(body));
    return true;
  };
  EXPECT_EQ(call("update_start", ""), null_answer());
  ASSERT_EQ(bodies.size(), 1u);
  // The command itself only hands over the body; the state changes when the body runs.
  EXPECT_EQ(base::json_write(*call("update_state", "")), R"({"state":"idle"})");
  bodies[0]();
  // The fake has nothing to serve, so the update fails with its own sentence.
  const json answer = *call("update_state", "");
  EXPECT_EQ(answer["state"], "failed");
  EXPECT_FALSE(answer["why"].get<std::string>().empty());
  // The update gives up after its first failed request and does not try again.
  EXPECT_EQ(fake_curl.runs().size(), 1u);
}

using CommandsDeathTest = CommandsTest;

// A starter that returns false ends the process with code 101 instead of giving an answer.
// GoogleTest runs suites whose names end in DeathTest before the others, which is the reason for
// the alias.
TEST_F(CommandsDeathTest, AThreadThatCannotStartEndsTheProgram) {
  // The fixture may have threads running. In this style the child process starts the test program
  // afresh up to the tested statement, instead of going on from a fork in which those threads are
  // gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  parts.start_thread = [](std::move_only_function<void()>) { return false; };
  EXPECT_EXIT(call(kPhoneCaller, "get_model", ""), testing::ExitedWithCode(101),
              "failed to spawn thread");
  EXPECT_EXIT(call("update_start", ""), testing::ExitedWithCode(101), "failed to spawn thread");
}

// Waits, in short real pauses, until `done` holds; false if it never does.
bool eventually(const std::function<bool()>& done) {
  // 20'000 pauses of at least 1 ms allow about 20 seconds or more, so a slow machine does not fail
  // the test, while a condition that holds early returns at once.
  for (int i = 0; i < 20'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Looks once more, since the condition may have come true during the last pause.
  return done();
}

// Serves the first screen model file through a gate: the download stays under way until the file
// "go" exists, so tests can act in the middle of it without relying on timing.
class GetModelTest : public CommandsTest {
 protected:
  GetModelTest() {
    fs::create_directories(folder / "served");
    os::put_file(folder / "served" / "weights", "the first bytes of the weights");
    core::fakecurl::Route route;
    // Built with the same function and table as the real address, so the route matches what the
    // download asks for.
    route.address = core::download_url(core::kScreenModelBase, core::screen_model_files()[0].name);
    route.source = folder / "served" / "weights";
    route.gate = folder / "go";
    fake_curl.serve(route);
    parts.curl = core::Curl{core::fakecurl::FakeCurl::program(), &poll_clock()};
    parts.start_thread = [this](std::move_only_function<void()> body) {
      // Kept in the order of the calls: threads[0] belongs to the first get_model of a test,
      // threads[1] to the second.
      threads.emplace_back(std::move(body));
      return true;
    };
  }
  // Ends the downloads before any member they use is destroyed. Opening the gate and raising the
  // cancel flag must both come before join, or a held download could keep it waiting. A
  // std::thread destroyed while still joinable would end the program.
  ~GetModelTest() override {
    os::put_file(folder / "go", "");
    look->download.cancel.store(true);
    for (std::thread& thread : threads) {
      // Tests join some of the threads themselves, and joining one twice throws.
      if (thread.joinable()) thread.join();
    }
  }

  // The download threads' clock outlives every test.
  static core::fakecurl::PollClock& poll_clock() {
    static core::fakecurl::PollClock clock;
    return clock;
  }
  bool getting() {
    return std::holds_alternative<core::DownloadGetting>(core::download_state(look->download));
  }

  core::fakecurl::FakeCurl fake_curl{folder.path()};
  std::vector<std::thread> threads;
};

TEST_F(GetModelTest, TwoCallsStartOneDownloadAndCancelStopsIt) {
  EXPECT_EQ(call(kPhoneCaller, "get_model", ""), null_answer());
  // Waits for the curl run as well as the state, because the state can say "getting" before curl
  // has been started.
  ASSERT_TRUE(eventually([&] { return getting() && fake_curl.runs().size() == 1; }));
  EXPECT_EQ(call(kPhoneCaller, "get_model", ""), null_answer());
  ASSERT_EQ(threads.size(), 2u);
  threads[1].join();  // the second ends at once: the download runs already
  EXPECT_EQ(fake_curl.runs().size(), 1u);
  EXPECT_EQ(fake_curl.runs()[0].address,
            std::string(core::kScreenModelBase) + "/" + core::screen_model_files()[0].name);
  EXPECT_TRUE(fs::is_directory(folder / "models"));

  EXPECT_EQ(call(kPhoneCaller, "cancel_model", ""), null_answer());
  threads[0].join();
  // A cancelled download goes back to idle and is not reported as failed.
  EXPECT_EQ(core::download_state(look->download), core::DownloadState{core::DownloadIdle{}});
  // Still one run: after the cancel no further file is fetched.
  EXPECT_EQ(fake_curl.runs().size(), 1u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(GetModelTest, CancelWithNoDownloadRaisesTheFlagThatTheNextDownloadClears) {
  EXPECT_EQ(call(kPhoneCaller, "cancel_model", ""), null_answer());
  // The flag stays up although there was nothing to stop.
  EXPECT_TRUE(look->download.cancel.load());
  EXPECT_EQ(call(kPhoneCaller, "get_model", ""), null_answer());
  ASSERT_TRUE(eventually([&] { return getting(); }));
  // The start of a download lowers the flag. Otherwise the earlier cancel would end a download
  // that was asked for after it.
  EXPECT_FALSE(look->download.cancel.load());
  os::put_file(folder / "go", "");
  threads[0].join();
  // The fake serves fewer bytes than the table lists, so this download cannot succeed.
  EXPECT_TRUE(std::holds_alternative<core::DownloadFailed>(core::download_state(look->download)));
}

TEST_F(CommandsTest, GetModelWithoutAWeightsFolderStartsNoDownload) {
  // The model paths are bare file names with no folder part, so there is no place to put a
  // download.
  auto bare = std::make_shared<core::LookState>("server", "weights.gguf", "projector.gguf",
                                                folder / "find.txt", core::FindMode::automatic);
  auto [tx, rx] = base::make_channel<core::AppMsg>();
  FakeShell other;
  // A shell and an app of its own, because the fixture's app already holds a state with a folder.
  // The context and the runtime are shared with the fixture.
  other.handle.set_app(std::make_shared<App>(AppShares{bare}, std::move(tx)));
  std::vector<std::move_only_function<void()>> bodies;
  CommandParts bare_parts{.context = context, .handle = other.handle, .runtime = runtime};
  bare_parts.start_thread = [&](std::move_only_function<void()> body) {
    bodies.push_back(std::move(body));
    return true;
  };
  auto [answer_tx, answer_rx] = base::make_channel<CommandAnswer>();
  invoke_handler(bare_parts, "get_model", "", kPhoneCaller,
                 Responder([tx = std::move(answer_tx)](CommandAnswer answer) mutable {
                   (void)tx.send(std::move(answer));
                 }));
  // The page gets null as in the normal case. The missing folder is noticed only when the body
  // runs, and it shows as a state that stays idle.
  EXPECT_EQ(answer_rx.recv().value(), null_answer());
  ASSERT_EQ(bodies.size(), 1u);
  bodies[0]();
  EXPECT_EQ(core::download_state(bare->download), core::DownloadState{core::DownloadIdle{}});
}

TEST(AsyncRuntimeTest, TheBlockingPoolRuns16JobsAtOnceAndQueuesTheRest) {
  // Each job counts down and then blocks, so this opens only if all of them hold a thread at the
  // same moment.
  std::latch all_running(AsyncRuntime::kBlockingThreads);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  std::promise<int> last;
  // Made after what its jobs use, so that it ends, and waits for them, first.
  AsyncRuntime runtime;
  for (std::size_t i = 0; i < AsyncRuntime::kBlockingThreads; ++i) {
    runtime.spawn_blocking([&] {
      all_running.count_down();
      released.wait();
      ++finished;
    });
  }
  // Notes how many jobs had finished when it started. If the pool had one thread more, it could
  // run at once and note 0.
  runtime.spawn_blocking([&] { last.set_value(finished.load()); });
  all_running.wait();  // only 16 threads side by side get every job here
  release.set_value();
  // The 17th waited for a thread of the 16 to come free.
  EXPECT_GE(last.get_future().get(), 1);
}

TEST(AsyncRuntimeTest, AThrowingJobEndsAloneAndTheWorkersGoOn) {
  std::latch finished(3);
  AsyncRuntime runtime;
  // One failing job for each worker. If an exception took its worker down, none would be left for
  // the jobs that follow and the wait below would not end.
  for (std::size_t i = 0; i < AsyncRuntime::kWorkers; ++i) {
    runtime.spawn([] { throw std::runtime_error("a job that fails"); });
  }
  for (int i = 0; i < 3; ++i) runtime.spawn([&] { finished.count_down(); });
  finished.wait();
}

TEST(AsyncRuntimeTest, JobsNotStartedAreDroppedAtTheEnd) {
  // Held by pointer so that the test chooses the moment at which the runtime ends.
  auto runtime = std::make_unique<AsyncRuntime>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(AsyncRuntime::kWorkers);
  // Keeps each worker busy, so the job added later has to wait in the queue.
  for (std::size_t i = 0; i < AsyncRuntime::kWorkers; ++i) {
    runtime->spawn([&] {
      started.count_down();
      released.wait();
    });
  }
  started.wait();
  std::vector<CommandAnswer> answers;
  // The job does nothing but own the responder, so destroying the job is what produces the answer,
  // whether it has run or not.
  runtime->spawn([responder = Responder([&](CommandAnswer a) { answers.push_back(a); })] {});
  // Must come before reset(): the workers are blocked on this promise, and ending the runtime has
  // to wait for them.
  release.set_value();
  runtime.reset();
  // Either it ran (and its responder refused as it went) or it was dropped: one answer.
  EXPECT_EQ(answers, std::vector<CommandAnswer>{refused(std::string(kCommandFailed))});
}

// A random JSON value: scalars of every kind, and small arrays and objects of them.
json random_value(std::mt19937_64& random, int depth = 0) {
  static const std::vector<json> scalars = {json(nullptr),
                                            json(true),
                                            json(0),
                                            json(-1),
                                            json(2.5),
                                            json(1e300),
                                            json(18446744073709551615u),
                                            json(""),
                                            json("auto"),
                                            json("0123456789ABCDEF"),
                                            json(" light "),
                                            json("phone"),
                                            json("any"),
                                            json(std::string(5000, 't')),
                                            json("\xC3\xA9"),
                                            json("user"),
                                            json("assistant")};
  // With 17 scalars the pick runs from 0 to 18, where 17 makes an array and 18 an object. Past
  // depth 2 only scalars are left, which bounds the recursion.
  const auto pick = random() % (depth > 2 ? scalars.size() : scalars.size() + 2);
  if (pick < scalars.size()) return scalars[pick];
  json nested = pick == scalars.size() ? json::array() : json::object();
  for (std::uint64_t i = random() % 4; i > 0; --i) {
    if (nested.is_array()) {
      nested.push_back(random_value(random, depth + 1));
    } else {
      // These are the keys of a chat message, so a random object can resemble one. With two keys
      // for up to three entries, a later value may replace an earlier one.
      nested[random() % 2 ? "role" : "content"] = random_value(random, depth + 1);
    }
  }
  return nested;
}

TEST_F(CommandsTest, HostileBodiesGetExactlyOneAnswerFromEveryCommandAndCaller) {
  // No download, update or model runs: the threads are not started and the level is too low.
  parts.start_thread = [](std::move_only_function<void()>) { return true; };
  // Below what the model needs, so engine commands stop before any real work.
  engine->level_value = engine::kLevelAvx2;
  // The argument names that the commands read, so that a random value meets the check for its
  // argument instead of being ignored as an unknown key.
  static const std::vector<std::string> keys = {"token",   "n",      "text",     "id",
                                                "mode",    "system", "messages", "maxTokens",
                                                "grammar", "event",  "target",   "handler"};
  const std::vector<std::string> valid = {
      R"({"token":"abc","n":1,"text":"t","id":"0123456789abcdef","mode":"light",)"
      R"("system":"s","messages":[{"role":"user","content":"hi"}],"maxTokens":4,)"
      R"("grammar":null,"event":"phone","target":"any","handler":3})",
  };
  // A fixed seed, and the C++ standard defines the output of this generator, so a failing body
  // comes back on the next run.
  std::mt19937_64 random(20270102);
  std::vector<std::string> bodies;
  for (const std::string& body : valid) {
    // Takes each prefix, from the empty body to the complete one, so the text breaks off once at
    // every byte.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) bodies.push_back(body.substr(0, cut));
  }
  for (int i = 0; i < 60; ++i) {
    // Raw bytes, 0 to 63 of them, mostly neither JSON nor valid UTF-8.
    std::string bytes(random() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    bodies.push_back(std::move(bytes));
  }
  for (int i = 0; i < 200; ++i) {
    json object = json::object();
    for (const std::string& key : keys) {
      // Leaves a key out about one time in three, which mixes missing arguments with wrong ones.
      if (random() % 3 != 0) object[key] = random_value(random);
    }
    // dump() throws on invalid UTF-8; the strings in random_value are all valid, so it does not
    // here.
    bodies.push_back(object.dump());
  }
  std::vector<std::string_view> names(kCommands.begin(), kCommands.end());
  names.push_back(kListenCommand);
  names.push_back("unknown");
  for (const CommandCaller& caller : {kMainCaller, kPhoneCaller, kBarCaller}) {
    for (std::string_view name : names) {
      for (const std::string& body : bodies) {
        const CommandAnswer answer = call(caller, name, body);
        // Whether a body is accepted is left open. What must hold is that each call returns and
        // that a refusal gives a reason.
        if (!answer) {
          EXPECT_FALSE(answer.error().empty());
        }
      }
    }
    (void)sent();
  }
}

}  // namespace
}  // namespace pelko::app
