// A page command's argument bytes, read as the commands read them: the body as one object, then
// the keys every command asks for and every key the object has, by each reader.
// Beyond not crashing: nothing throws; an accepted body is an object no deeper than the cap that
// writes and reads back the same; each reader accepts exactly the values of its kind and gives
// them unchanged; every refusal names the key and the command; the size cap holds to the byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "command_args.hpp"
#include "pelko/app/command_limits.hpp"
#include "pelko/base/json.hpp"

namespace {

using namespace pelko;
using json = nlohmann::json;

// Runs one fuzz input through app::args_object and then through the readers of app::Args. The
// input's length picks the command, and run parses the bytes and compares each reader's answer
// with the JSON value found directly in the parsed object. Refusals from the readers go on to
// check_refusal, which pins their wording. The size cap does not depend on the input, so it is
// tested once per process.
constexpr std::array<std::string_view, 7> kCommands = {
    "signed_in", "quill_job", "remove_phone", "find_mode", "engine_write", "listen", "x"};
constexpr std::array<std::string_view, 12> kKeys = {"token",   "n",      "text",     "id",
                                                    "mode",    "system", "messages", "maxTokens",
                                                    "grammar", "event",  "target",   "handler"};

// Counts nested containers: a scalar is 0 and an empty object 1, so {"a":[1]} gives 2.
std::size_t depth(const json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const json& inner : value) deepest = std::max(deepest, depth(inner));
    return deepest + 1;
  }
  return 0;
}

// Two reasons are allowed after the prefix: a wrong kind ("expected ...") or a missing key, whose
// text repeats both names.
void check_refusal(const std::string& text, std::string_view command, std::string_view key) {
  const std::string start =
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  PELKO_FUZZ_CHECK(text.starts_with(start));
  const std::string_view reason = std::string_view(text).substr(start.size());
  PELKO_FUZZ_CHECK(reason.starts_with("expected ") || reason == "command " + std::string(command) +
                                                                    " missing required key " +
                                                                    std::string(key));
}

void check_readers(const app::Args& args, const json& object, std::string_view command,
                   const std::string& key) {
  const auto found = object.find(key);
  // Null here means the key is absent; a JSON null is a present value, and only optional_text
  // treats the two alike.
  const json* value = found == object.end() ? nullptr : &*found;

  const auto text = args.text(key);
  PELKO_FUZZ_CHECK(text.has_value() == (value && value->is_string()));
  if (text) PELKO_FUZZ_CHECK(*text == value->get<std::string>());
  if (!text) check_refusal(text.error(), command, key);

  const auto optional = args.optional_text(key);
  // Three outcomes: absent or null succeeds with an empty optional, a string succeeds with its
  // text, and any other kind is refused.
  PELKO_FUZZ_CHECK(optional.has_value() == (!value || value->is_null() || value->is_string()));
  if (optional) PELKO_FUZZ_CHECK(optional->has_value() == (value && value->is_string()));
  // Reading *text relies on the check above that text succeeds for every string.
  if (optional && optional->has_value()) PELKO_FUZZ_CHECK(**optional == *text);
  if (!optional) check_refusal(optional.error(), command, key);

  const auto number = args.unsigned64(key);
  // The parsed number's stored kind decides, not its value: 5 is unsigned, while -1 and 5.0 must
  // be refused.
  PELKO_FUZZ_CHECK(number.has_value() == (value && value->is_number_unsigned()));
  if (number) PELKO_FUZZ_CHECK(*number == value->get<std::uint64_t>());
  if (!number) check_refusal(number.error(), command, key);

  const auto array = args.array(key);
  PELKO_FUZZ_CHECK(array.has_value() == (value && value->is_array()));
  if (array) PELKO_FUZZ_CHECK(json(*array) == *value);
  if (!array) check_refusal(array.error(), command, key);
}

void check_size_cap() {
  const std::string over(app::kMaxArgumentBytes + 1, ' ');
  const auto refused = app::args_object("x", over);
  PELKO_FUZZ_CHECK(!refused && refused.error() == app::kTooLarge);
  std::string largest = "{}";
  // Trailing blanks are legal JSON, so padding "{}" reaches the cap exactly and still parses as an
  // empty object.
  largest.resize(app::kMaxArgumentBytes, ' ');
  PELKO_FUZZ_CHECK(app::args_object("x", largest) == json::object());
}

void run(std::string_view body, std::string_view command) {
  const auto object = app::args_object(command, body);
  if (!object) {
    // An empty body must be accepted, and line by line with the later check it has to give an
    // object without keys.
    PELKO_FUZZ_CHECK(!body.empty());
    PELKO_FUZZ_CHECK(object.error() ==
                     "invalid args for command `" + std::string(command) + "`: not a JSON object");
    return;
  }
  PELKO_FUZZ_CHECK(object->is_object());
  PELKO_FUZZ_CHECK(!body.empty() || object->empty());
  PELKO_FUZZ_CHECK(depth(*object) <= base::kJsonMaxDepth);
  PELKO_FUZZ_CHECK(base::json_parse(base::json_write(*object)) == *object);

  // The fixed keys mostly exercise absence, the object's own keys presence; a key in both lists is
  // merely checked twice.
  std::vector<std::string> keys(kKeys.begin(), kKeys.end());
  for (const auto& [key, value] : object->items()) keys.push_back(key);
  const app::Args args(command, *object);
  for (const std::string& key : keys) check_readers(args, *object, command, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static's initialiser runs on the first call only; the comma operator turns the void call
  // into a value.
  static const bool cap_checked = (check_size_cap(), true);
  (void)cap_checked;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Using the length leaves every byte to the body and keeps a replay identical: 9 bytes give 9 %
  // 7 = 2, "remove_phone".
  const std::string_view command = kCommands[size % kCommands.size()];
  try {
    run(body, command);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "a reader threw: %s\n", error.what());
    // Aborting makes the fuzzer report the exception as a crash and keep the input.
    std::abort();
  }
  return 0;
}
