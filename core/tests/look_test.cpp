/*
 * Drives a find from the query to the JSON that the phone gets, with fakes for everything around
 * it, and then checks the mode file and the worker loop. A find first looks for the query among
 * element names; failing that, it takes one screenshot and tries word reading and the screen model
 * in an order that the mode decides. The tables of cases fix the answer, the way reported
 * afterwards and which fakes were called. LookState carries the mode and the last way from one
 * find to the next, and the worker runs finds for requests from a channel until either channel
 * closes or a find throws.
 */
#include "pelko/core/look.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hooked_clock.hpp"
#include "jpeg_decode.hpp"
#include "pelko/base/json.hpp"
#include "pelko/base/log.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/media/fakes/fake_platform.hpp"
#include "pelko/media/fakes/fake_screen_grabber.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using media::FakeDisplaySource;
using media::FakePlatform;
using media::FakeScreenGrabber;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// The fractions in the expected answers come from this size: a word centred at pixel (640, 360) is
// found at x 0.5, y 0.5. Changing either number breaks those strings.
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

// ---------------------------------------------------------------------------------------------
// Fakes of what a find runs on.

// A named, enabled button centred at pixel (x, y) of the display.
RawElement element(std::string name, int x, int y, bool interactive = true) {
  // The box reaches 10 pixels to each side, so its middle is (x, y) again, which is the point that
  // a find should answer.
  return RawElement{.name = std::move(name),
                    .rect = ElementRect{x - 10, y - 10, x + 10, y + 10},
                    .interactive = interactive,
                    .off_screen = false,
                    .enabled = true};
}

// Several unnamed-but-kept elements: plain labels far from any query's words.
std::vector<RawElement> filler(std::size_t count) {
  std::vector<RawElement> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Boxes are 20 pixels wide and start 30 apart, so they don't overlap: the first spans 10 to
    // 30, the second 40 to 60. What matters to the tests is mostly how many there are, since a
    // find compares the counts of successive reads.
    out.push_back(element("Filler " + std::to_string(i), 20 + 30 * static_cast<int>(i), 400));
  }
  return out;
}

using ElementRead = std::optional<std::vector<RawElement>>;

// An element tree with one scripted list per foreground read (the last repeats) and one for the
// taskbar; it remembers which root each read asked for.
class FakeElements final : public ElementSource {
 public:
  // Must hold at least one entry, because read takes the size minus one as its last index. An
  // entry of nullopt stands for a read that failed, an empty vector for a window without elements.
  std::vector<ElementRead> foreground{std::vector<RawElement>{}};
  ElementRead taskbar = std::vector<RawElement>{};
  std::vector<ElementRoot> roots;

  std::optional<std::vector<RawElement>> read(ElementRoot root, std::size_t) override {
    // Recorded before the count below, so the count includes this read and is at least 1 for the
    // foreground.
    roots.push_back(root);
    if (root == ElementRoot::taskbar) return taskbar;
    const std::size_t reads = std::count(roots.begin(), roots.end(), ElementRoot::foreground);
    // With two lists, the first read gives index 0, the second index 1, and the third min(3, 2) -
    // 1 = 1 again.
    return foreground[std::min(reads, foreground.size()) - 1];
  }
};

// A recogniser that gives the same lines for every picture and counts the pictures.
class FakeRecogniser final : public TextRecogniser {
 public:
  // An empty list is a reading that found no words; nullopt is a reading that failed.
  std::optional<std::vector<std::vector<RecognisedWord>>> lines =
      std::vector<std::vector<RecognisedWord>>{};
  int calls = 0;

  std::optional<std::vector<std::vector<RecognisedWord>>> recognise(const PixelView&) override {
    ++calls;
    return lines;
  }
};

// One recognised line of one word, its box centred at pixel (x, y).
std::vector<RecognisedWord> word_line(std::string text, double x, double y) {
  // The box is 40 by 16 and is given by its left top corner, so a word at (640, 360) starts at
  // (620, 352) and its middle comes back to the point asked for.
  return {RecognisedWord{std::move(text), x - 20, y - 8, 40, 16}};
}

// A screen model that answers as scripted and remembers what it was asked.
class FakeScreenModel final : public ScreenModelPort {
 public:
  // Until a test sets another answer, the model behaves as one that isn't installed. The default
  // may name a constant declared further down because member initialisers see the whole class.
  LocateResult answer = std::unexpected(std::string(kNotInstalled));
  std::vector<std::string> queries;
  std::vector<int> jpeg_widths;
  int stops = 0;

  // The expected JSON strings kNotInstalled and kNothing below repeat this sentence, so the three
  // must change together.
  static constexpr std::string_view kNotInstalled =
      "I couldn't find that by its name or words, and the screen model isn't installed on this "
      "PC.";

  LocateResult locate(std::span<const std::uint8_t> jpeg, std::string_view query) override {
    // Copied into a string, as the view need not outlive the call.
    queries.emplace_back(query);
    // Decoding shows that the bytes really are a JPEG. A picture that can't be decoded is noted as
    // width -1, which no test expects.
    const auto decoded = testing::decode_jpeg({jpeg.begin(), jpeg.end()});
    jpeg_widths.push_back(decoded ? decoded->width : -1);
    return answer;
  }
  void stop() override { ++stops; }
};

// Everything one find runs on, all fakes, on one display of kWidth × kHeight.
struct Rig {
  // The members are used by address, through the clock's hook and through parts, so a rig has to
  // stay where it was built.
  FakePlatform platform;
  FakeScreenGrabber grabber;
  FakeElements elements;
  FakeRecogniser recogniser;
  FakeScreenModel model;
  testing::HookedClock clock;
  std::vector<std::chrono::milliseconds> sleeps;
  os::TempFolder folder;
  std::shared_ptr<LookState> state;

  Rig() {
    // Starts from a list that is present but empty, so the display added next is the only one.
    platform.displays.monitor_list.emplace();
    platform.displays.monitor_list->push_back(
        FakeDisplaySource::monitor(u"\\\\.\\DISPLAY1", 0, 0, kWidth, kHeight, true));
    // The folder is new and has no find.txt, so the mode starts as automatic.
    state = find_mode_load("server", "weights.gguf", "projector.gguf", folder.path() / "find.txt");
    // Each sleep is recorded in milliseconds, which lets the tests compare the waits between reads
    // exactly.
    clock.on_sleep = [this](std::chrono::nanoseconds duration) {
      sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    };
  }

  LookParts parts() {
    // The ports are passed by reference, so what a find does to the fakes can be read from the rig
    // afterwards.
    return LookParts{platform.platform(), grabber, elements, recogniser, model, clock};
  }
  // Changes the mode in memory and leaves find.txt alone, unlike find_mode_save.
  void set_mode(FindMode mode) { state->mode.set(mode); }
  LookAnswer find(std::string_view query) { return look_find(*state, parts(), query); }
};

// The keys come out in alphabetical order, which is why the expected strings run label, sure, t,
// x, y.
std::string json_of(const LookAnswer& answer) { return base::json_write(look_result_json(answer)); }

// ---------------------------------------------------------------------------------------------
// The mode and how each way's outcome makes the answer.

// What the reading gives: the recognised lines.
enum class Reads { nothing, once, twice, fails };
// What the model gives.
enum class Model { not_installed, point, sentence };

// One row of the table: the mode and what the reading and the model give, then what must come of
// it. No element has a name in these cases, so each find gets as far as the screenshot.
struct FindCase {
  std::string name;
  FindMode mode;
  Reads reads;
  Model model;
  std::string answer;                      // the phone's JSON
  FindWay way;                             // the last way afterwards
  std::vector<std::string> model_queries;  // what the model was asked
  // Compared only in rows where the model is asked; elsewhere the value has no effect.
  bool read_first;                         // whether the recogniser ran before the model was asked
  // False only where the model's point makes reading needless.
  bool read = true;                        // whether the recogniser ran at all
};

constexpr std::string_view kQuery = "Save";
const std::string kLight =
    R"({"t":"note","text":"I couldn't find “Save”. Find is set to Light on your PC, so it only finds things by their name or words."})";
const std::string kSeveral =
    R"({"t":"note","text":"I can see “Save” in 2 places and can't tell which you mean. Try more of its words, or tap it yourself."})";
const std::string kNotInstalled =
    R"({"t":"note","text":"I couldn't find that by its name or words, and the screen model isn't installed on this PC."})";
// The model's point differs from the place of the word that is read, so the answer alone tells
// which of the two it came from. Neither is marked sure; that is kept for a match by element name.
const std::string kModelFound = R"({"label":"Save","sure":false,"t":"found","x":0.25,"y":0.75})";
const std::string kReadFound = R"({"label":"Save","sure":false,"t":"found","x":0.5,"y":0.5})";
const std::string kModelSentence = R"({"t":"note","text":"I couldn't find “Save” on the screen."})";

// GoogleTest finds this by its name and prints the case's name in failures instead of the bytes of
// the struct.
void PrintTo(const FindCase& c, std::ostream* out) { *out << c.name; }

class FindModes : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindModes, AnswerLastWayAndCalls) {
  const FindCase& c = GetParam();
  Rig rig;
  rig.set_mode(c.mode);
  switch (c.reads) {
    case Reads::nothing:
      rig.recogniser.lines = {{word_line("Other", 100, 100)}};
      break;
    case Reads::once:
      rig.recogniser.lines = {{word_line("Save", 640, 360)}};
      break;
    case Reads::twice:
      // Two lines with the same word make the match ambiguous, which must not be settled by taking
      // the first.
      rig.recogniser.lines = {{word_line("Save", 100, 100), word_line("Save", 900, 600)}};
      break;
    case Reads::fails:
      rig.recogniser.lines = std::nullopt;
      break;
  }
  switch (c.model) {
    // Nothing to set: this is the fake's default answer.
    case Model::not_installed:
      break;
    case Model::point:
      rig.model.answer = ScreenPoint{0.25, 0.75};
      break;
    case Model::sentence:
      rig.model.answer = std::unexpected(std::string("I couldn't find “Save” on the screen."));
      break;
  }
  // The recogniser's count when the model is first asked tells which came first.
  int reads_before_model = -1;
  // The order of calls across two fakes can't be seen from their separate counts. This wrapper
  // notes the recogniser's count at the moment the model is asked and then passes the call on, so
  // the inner fake still records the query and the picture.
  struct Watch final : public ScreenModelPort {
    FakeScreenModel& inner;
    FakeRecogniser& recogniser;
    int& reads_before;
    Watch(FakeScreenModel& m, FakeRecogniser& r, int& b)
        : inner(m), recogniser(r), reads_before(b) {}
    LocateResult locate(std::span<const std::uint8_t> jpeg, std::string_view query) override {
      // Only the first request is noted, since -1 means that the model has not been asked yet.
      if (reads_before < 0) reads_before = recogniser.calls;
      return inner.locate(jpeg, query);
    }
    void stop() override { inner.stop(); }
  } watch(rig.model, rig.recogniser, reads_before_model);
  // Built by hand rather than with rig.parts(), to put the wrapper in the model's place.
  const LookParts parts{rig.platform.platform(), rig.grabber, rig.elements,
                        rig.recogniser,          watch,       rig.clock};

  const LookAnswer answer = look_find(*rig.state, parts, kQuery);

  EXPECT_EQ(json_of(answer), c.answer);
  EXPECT_EQ(find_last_way(*rig.state), c.way);
  EXPECT_EQ(rig.model.queries, c.model_queries);
  // The picture is scaled down for the model: the display is 1280 wide, the JPEG 960.
  for (const int width : rig.model.jpeg_widths) EXPECT_EQ(width, 960);
  if (!c.model_queries.empty()) {
    // The noted count is 1 when the reading came first and 0 when the model did.
    EXPECT_EQ(reads_before_model == 1, c.read_first);
  }
  EXPECT_EQ(rig.recogniser.calls, c.read ? 1 : 0);
  // Reading and the model share a single screenshot, even when both are tried.
  EXPECT_EQ(rig.grabber.requests.size(), 1u);
}

// In light mode the model is not asked, even though it has a point ready. Automatic reads first
// and asks the model unless the word was read in exactly one place. Accurate asks the model first
// and reads only when that gives no point. If neither settles on a place, the sentence about
// several places wins over the model's own; with nothing read, the model's sentence is the answer.
INSTANTIATE_TEST_SUITE_P(Table, FindModes,
                         ::testing::Values(FindCase{"LightNothingFound",
                                                    FindMode::light,
                                                    Reads::nothing,
                                                    Model::point,
                                                    kLight,
                                                    FindWay::none,
                                                    {},
                                                    false},
                                           FindCase{"LightReadingFails",
                                                    FindMode::light,
                                                    Reads::fails,
                                                    Model::point,
                                                    kLight,
                                                    FindWay::none,
                                                    {},
                                                    false},
                                           FindCase{"LightTwoPlaces",
                                                    FindMode::light,
                                                    Reads::twice,
                                                    Model::point,
                                                    kSeveral,
                                                    FindWay::none,
                                                    {},
                                                    false},
                                           FindCase{"LightReadOnce",
                                                    FindMode::light,
                                                    Reads::once,
                                                    Model::point,
                                                    kReadFound,
                                                    FindWay::reading,
                                                    {},
                                                    false},
                                           FindCase{"AutoReadOnceNeverAsksTheModel",
                                                    FindMode::automatic,
                                                    Reads::once,
                                                    Model::point,
                                                    kReadFound,
                                                    FindWay::reading,
                                                    {},
                                                    false},
                                           FindCase{"AutoTwoPlacesModelNotInstalled",
                                                    FindMode::automatic,
                                                    Reads::twice,
                                                    Model::not_installed,
                                                    kSeveral,
                                                    FindWay::none,
                                                    {"Save"},
                                                    true},
                                           FindCase{"AutoTwoPlacesModelPoint",
                                                    FindMode::automatic,
                                                    Reads::twice,
                                                    Model::point,
                                                    kModelFound,
                                                    FindWay::model,
                                                    {"Save"},
                                                    true},
                                           FindCase{"AutoNothingReadModelPoint",
                                                    FindMode::automatic,
                                                    Reads::nothing,
                                                    Model::point,
                                                    kModelFound,
                                                    FindWay::model,
                                                    {"Save"},
                                                    true},
                                           FindCase{"AutoNothingReadModelSentence",
                                                    FindMode::automatic,
                                                    Reads::nothing,
                                                    Model::sentence,
                                                    kModelSentence,
                                                    FindWay::none,
                                                    {"Save"},
                                                    true},
                                           FindCase{"AutoReadingFailsModelNotInstalled",
                                                    FindMode::automatic,
                                                    Reads::fails,
                                                    Model::not_installed,
                                                    kNotInstalled,
                                                    FindWay::none,
                                                    {"Save"},
                                                    true},
                                           FindCase{"AccurateNotInstalledReadOnce",
                                                    FindMode::accurate,
                                                    Reads::once,
                                                    Model::not_installed,
                                                    kReadFound,
                                                    FindWay::reading,
                                                    {"Save"},
                                                    false},
                                           FindCase{"AccurateModelPointBeforeReading",
                                                    FindMode::accurate,
                                                    Reads::once,
                                                    Model::point,
                                                    kModelFound,
                                                    FindWay::model,
                                                    {"Save"},
                                                    false,
                                                    false},
                                           FindCase{"AccurateTwoPlacesBeatTheModelSentence",
                                                    FindMode::accurate,
                                                    Reads::twice,
                                                    Model::sentence,
                                                    kSeveral,
                                                    FindWay::none,
                                                    {"Save"},
                                                    false},
                                           FindCase{"AccurateNothingReadModelSentence",
                                                    FindMode::accurate,
                                                    Reads::nothing,
                                                    Model::sentence,
                                                    kModelSentence,
                                                    FindWay::none,
                                                    {"Save"},
                                                    false}),
                         [](const ::testing::TestParamInfo<FindCase>& info) {
                           // Becomes part of the test's name, so a case name may hold only
                           // letters, digits and underscores and must not occur twice in the
                           // table.
                           return info.param.name;
                         });

// Both finds use the same state. The second one fails, and the last way must go back to none
// rather than keep the model from the find before.
TEST(FindModes, LastWayFollowsEveryFind) {
  Rig rig;
  EXPECT_EQ(find_last_way(*rig.state), FindWay::none);
  rig.recogniser.lines = {{word_line("Other", 100, 100)}};
  rig.model.answer = ScreenPoint{0.25, 0.75};
  rig.find(kQuery);
  EXPECT_EQ(find_last_way(*rig.state), FindWay::model);
  rig.model.answer = std::unexpected(std::string("The screen model stopped answering."));
  EXPECT_EQ(json_of(rig.find(kQuery)),
            R"({"t":"note","text":"The screen model stopped answering."})");
  EXPECT_EQ(find_last_way(*rig.state), FindWay::none);
}

// ---------------------------------------------------------------------------------------------
// By name: the foreground reads, their waits, then the taskbar.

struct NameCase {
  std::string name;
  // One entry per foreground read, in order; the last one is repeated if there are more reads.
  std::vector<ElementRead> foreground;
  ElementRead taskbar;
  std::string answer;
  // The waits expected before the foreground reads. The taskbar read has none of its own, so a row
  // can have one more root than it has waits.
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<ElementRoot> roots;
  // Whether the find had to go on past the names, which also means that the recogniser ran once.
  bool screenshot;
};

const auto F = ElementRoot::foreground;
const auto T = ElementRoot::taskbar;

std::vector<RawElement> with_save(std::size_t fillers, std::string name = "Save") {
  auto list = filler(fillers);
  // Centred at a quarter of the display each way, 320 of 1280 and 180 of 720, hence x 0.25 and y
  // 0.25 in kNameFound. The list holds one element more than the number of fillers.
  list.push_back(element(std::move(name), 320, 180));
  return list;
}

const std::string kNameFound = R"({"label":"Save","sure":true,"t":"found","x":0.25,"y":0.25})";
// What a find gives when names fail and the rig is otherwise untouched: automatic mode, a picture
// without words and no model installed.
const std::string kNothing =
    R"({"t":"note","text":"I couldn't find that by its name or words, and the screen model isn't installed on this PC."})";

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class ByName : public ::testing::TestWithParam<NameCase> {};

// The query is in lower case while the button is called Save or SAVE: the match ignores case, and
// the label in the answer is the element's own name, not the query.
TEST_P(ByName, ReadsWaitsAndAnswer) {
  const NameCase& c = GetParam();
  Rig rig;
  rig.elements.foreground = c.foreground;
  rig.elements.taskbar = c.taskbar;
  const LookAnswer answer = rig.find("save");
  EXPECT_EQ(json_of(answer), c.answer);
  EXPECT_EQ(rig.sleeps, c.sleeps);
  EXPECT_EQ(rig.elements.roots, c.roots);
  EXPECT_EQ(rig.grabber.requests.size(), c.screenshot ? 1u : 0u);
  EXPECT_EQ(rig.recogniser.calls, c.screenshot ? 1 : 0);
  // A match by name must end the find before anything slower starts, so the model sees no query
  // and the way is reported as name.
  if (!c.screenshot) {
    EXPECT_THAT(rig.model.queries, IsEmpty());
    EXPECT_EQ(find_last_way(*rig.state), FindWay::name);
  }
}

// A find waits 0, 500 and 1000 ms before its foreground reads and goes on only while the element
// count grows. Counts of 3 and 3, or 3 and 2, end it after two reads although a third list has the
// button; 1, 2, 3 end it at the limit of three. The taskbar comes next, then the screenshot. A
// bare {} in the taskbar column is an empty optional, so it acts as a failed read. Two elements
// with the same name count as no match by name.
INSTANTIATE_TEST_SUITE_P(
    Table, ByName,
    ::testing::Values(
        NameCase{"FoundAtTheFirstRead", {with_save(2)}, {}, kNameFound, {0ms}, {F}, false},
        NameCase{"TheElementsOwnNameIsTheLabel",
                 {with_save(0, "SAVE")},
                 {},
                 R"({"label":"SAVE","sure":true,"t":"found","x":0.25,"y":0.25})",
                 {0ms},
                 {F},
                 false},
        NameCase{"FoundAtTheSecondRead",
                 {filler(2), with_save(2)},
                 {},
                 kNameFound,
                 {0ms, 500ms},
                 {F, F},
                 false},
        NameCase{"FoundAtTheThirdReadWhileTheWindowGrows",
                 {filler(1), filler(3), with_save(3)},
                 {},
                 kNameFound,
                 {0ms, 500ms, 1000ms},
                 {F, F, F},
                 false},
        NameCase{"AFailedFirstReadStillGoesOn",
                 {std::nullopt, with_save(1)},
                 {},
                 kNameFound,
                 {0ms, 500ms},
                 {F, F},
                 false},
        NameCase{"ReadsStopWhenTheCountStopsGrowing",
                 {filler(3), filler(3), with_save(3)},
                 {},
                 kNothing,
                 {0ms, 500ms},
                 {F, F, T},
                 true},
        NameCase{"ReadsStopWhenTheCountShrinks",
                 {filler(3), filler(2), with_save(3)},
                 {},
                 kNothing,
                 {0ms, 500ms},
                 {F, F, T},
                 true},
        NameCase{"ThreeReadsAtMost",
                 {filler(1), filler(2), filler(3), with_save(4)},
                 {},
                 kNothing,
                 {0ms, 500ms, 1000ms},
                 {F, F, F, T},
                 true},
        NameCase{"FoundInTheTaskbarOnly",
                 {filler(2)},
                 {with_save(0)},
                 kNameFound,
                 {0ms, 500ms},
                 {F, F, T},
                 false},
        NameCase{"AFailedTaskbarReadGoesOnToTheScreenshot",
                 {filler(2)},
                 std::nullopt,
                 kNothing,
                 {0ms, 500ms},
                 {F, F, T},
                 true},
        NameCase{"TwoPlacesByNameGoOnToReading",
                 {std::vector<RawElement>{element("Save", 100, 100), element("Save", 900, 600)}},
                 {},
                 kNothing,
                 {0ms, 500ms},
                 {F, F, T},
                 true}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// No screen.

TEST(NoScreen, NoDisplayOrNoScreenshotSaysSo) {
  const std::string sentence =
      R"({"t":"note","text":"I can't see the PC's screen right now. It may be locked."})";
  {
    Rig rig;
    // The list is there but has no display in it; the second block takes the list itself away.
    // Both must give the same sentence.
    rig.platform.displays.monitor_list->clear();
    // The button would be found by name if the elements were read, so the sentence shows that the
    // display is checked first.
    rig.elements.foreground = {with_save(1)};
    // Set beforehand so that the check for none shows the find clearing it, not just leaving the
    // starting value.
    rig.state->last_way.set(FindWay::name);
    EXPECT_EQ(json_of(rig.find("save")), sentence);
    EXPECT_THAT(rig.elements.roots, IsEmpty()) << "no display: no names read";
    EXPECT_EQ(find_last_way(*rig.state), FindWay::none);
  }
  {
    Rig rig;
    rig.platform.displays.monitor_list.reset();
    EXPECT_EQ(json_of(rig.find("save")), sentence);
  }
  {
    Rig rig;
    // Accurate mode would ask the model first, so this shows that a failed screenshot stops the
    // find before the model as well as before the reading.
    rig.set_mode(FindMode::accurate);
    rig.grabber.outcome = FakeScreenGrabber::Outcome::Failure;
    EXPECT_EQ(json_of(rig.find("save")), sentence);
    EXPECT_THAT(rig.model.queries, IsEmpty());
    EXPECT_EQ(rig.recogniser.calls, 0);
  }
}

TEST(ScreenModelLook, SendsAJpegAtMost960WideAndPassesTheAnswerOn) {
  FakeScreenModel model;
  model.answer = ScreenPoint{0.5, 0.5};
  // Four bytes a pixel, as in the pictures from the screen. At 1920 wide it is over the limit and
  // is halved to 960, while the 640 wide one below keeps its width and is not enlarged.
  const ScreenImage wide{std::vector<std::uint8_t>(1920 * 10 * 4, 255), 1920, 10};
  EXPECT_EQ(screen_model_look(model, wide, "a b"), LocateResult(ScreenPoint{0.5, 0.5}));
  const ScreenImage narrow{std::vector<std::uint8_t>(640 * 10 * 4, 255), 640, 10};
  model.answer = std::unexpected(std::string("The screen model gave no answer."));
  // The model's own sentence must come through unchanged, since the phone shows it as the note.
  EXPECT_EQ(screen_model_look(model, narrow, "a b"),
            LocateResult(std::unexpected(std::string("The screen model gave no answer."))));
  EXPECT_THAT(model.jpeg_widths, ElementsAre(960, 640));
  EXPECT_THAT(model.queries, ElementsAre("a b", "a b"));
}

TEST(ScreenModelLook, APictureThatCannotBeEncodedCannotBeSeen) {
  FakeScreenModel model;
  // Seven bytes can't fill a picture that needs 1920 * 10 * 4 = 76800. The encoding fails, the
  // model is not asked, and the answer is the same sentence as for a screen that can't be
  // captured.
  const ScreenImage broken{std::vector<std::uint8_t>(7), 1920, 10};
  EXPECT_EQ(screen_model_look(model, broken, "x"),
            LocateResult(std::unexpected(
                std::string("I can't see the PC's screen right now. It may be locked."))));
  EXPECT_THAT(model.queries, IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// The JSON of an answer.

TEST(LookResultJson, FoundNoteAndPointsThatAreNotFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A whole number keeps its decimal point, 1.0 and not 1, and sure is true because the way is
  // name; the rows for reading and model have false.
  EXPECT_EQ(json_of(LookFound{"Ok", 0.125, 1.0, FindWay::name}),
            R"({"label":"Ok","sure":true,"t":"found","x":0.125,"y":1.0})");
  // JSON has no way to write NaN or an infinity, so such a coordinate becomes null. The label
  // keeps its outer spaces, and the curly quotes stay as they are instead of being escaped.
  EXPECT_EQ(json_of(LookFound{"  a “b”  ", nan, -inf, FindWay::reading}),
            R"({"label":"  a “b”  ","sure":false,"t":"found","x":null,"y":null})");
  // Looks at the value before it is written: nlohmann writes a number that isn't finite as null
  // anyway, so the text alone could not show that the value itself is null.
  const nlohmann::json not_finite = look_result_json(LookFound{"n", inf, nan, FindWay::model});
  EXPECT_TRUE(not_finite.at("x").is_null());
  EXPECT_TRUE(not_finite.at("y").is_null());
  EXPECT_EQ(json_of(LookFound{"m", 0.0, 0.5, FindWay::model}),
            R"({"label":"m","sure":false,"t":"found","x":0.0,"y":0.5})");
  EXPECT_EQ(json_of(LookSentence{"Hi."}), R"({"t":"note","text":"Hi."})");
}

TEST(LookFind, TheQueryIsUsedAsReceived) {
  Rig rig;
  rig.set_mode(FindMode::light);
  EXPECT_EQ(
      json_of(rig.find("  the {} Thing ")),
      R"({"t":"note","text":"I couldn't find “  the {} Thing ”. Find is set to Light on your PC, so it only finds things by their name or words."})");
  // The single word Thing is enough to match this query. With a match by reading, the label is the
  // whole query as received, not the word on the screen.
  rig.recogniser.lines = {{word_line("Thing", 640, 360)}};
  EXPECT_EQ(json_of(rig.find("  the {} Thing ")),
            R"({"label":"  the {} Thing ","sure":false,"t":"found","x":0.5,"y":0.5})");
}

// ---------------------------------------------------------------------------------------------
// The mode and "find.txt".

TEST(FindModeParse, TrimsUnicodeWhiteSpaceAndComparesExactly) {
  EXPECT_EQ(find_mode_parse("auto"), FindMode::automatic);
  EXPECT_EQ(find_mode_parse(" light\n"), FindMode::light);
  // The ideographic space, the no-break space and the paragraph separator are white space in
  // Unicode and are trimmed like a blank or a tab.
  EXPECT_EQ(find_mode_parse("\u3000\u00A0accurate\u2029\t"), FindMode::accurate);
  // Each of these is close to a mode but is not one: wrong case, white space inside the word, a
  // letter too few or too many. The last begins with a zero width space, which Unicode does not
  // count as white space, so it stays and spoils the match.
  for (const char* text : {"Light", "LIGHT", "", " ", "automatic", "light light", "lig\u00A0ht",
                           "accurat", "accuratee", "\u200Blight"}) {
    EXPECT_EQ(find_mode_parse(text), std::nullopt) << text;
  }
  // The texts are the ones that the parser accepts, so a saved mode can be loaded again.
  EXPECT_EQ(find_mode_text(FindMode::automatic), "auto");
  EXPECT_EQ(find_mode_text(FindMode::light), "light");
  EXPECT_EQ(find_mode_text(FindMode::accurate), "accurate");
}

std::string read_bytes(const fs::path& path) {
  const auto bytes = os::file_bytes(path);
  return {bytes.begin(), bytes.end()};
}

FindMode loaded_mode(const fs::path& file) {
  // Loads into a new state each time, so the result depends on the file alone and not on a mode
  // set earlier.
  return find_mode_get(*find_mode_load("s", "w", "p", file));
}

TEST(FindModeLoad, ReadsTheFileAndFallsBackToAuto) {
  const os::TempFolder folder;
  const fs::path file = folder.path() / "find.txt";
  // Nothing has been written yet, so this is the first start, without a setting.
  EXPECT_EQ(loaded_mode(file), FindMode::automatic) << "missing";
  struct Row {
    std::string bytes;
    FindMode mode;
  };
  // Anything but a clean mode name gives automatic. That includes a byte order mark, which is not
  // trimmed, bytes that aren't valid UTF-8, the overlong form C0 A0 of a no-break space's
  // neighbour, and a NUL, which needs the explicit length 6 to get into the string. The last two
  // rows mark the size limit: 4091 blanks and light make 4096 bytes and still count, one blank
  // more makes 4097 and does not.
  for (const Row& row :
       {Row{" light\n", FindMode::light}, Row{"accurate", FindMode::accurate},
        Row{"\xEF\xBB\xBFlight", FindMode::automatic}, Row{"Light", FindMode::automatic},
        Row{"light\xFF", FindMode::automatic}, Row{"\xC0\xA0light", FindMode::automatic},
        Row{std::string("light\0", 6), FindMode::automatic},
        Row{std::string(4091, ' ') + "light", FindMode::light},
        Row{std::string(4092, ' ') + "light", FindMode::automatic}}) {
    os::put_file(file, row.bytes);
    EXPECT_EQ(loaded_mode(file), row.mode) << row.bytes.size() << " bytes: " << row.bytes;
  }
  // The file has to go before a folder can take its name. Reading a folder fails in another way
  // than a missing file, and must also end in automatic.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(loaded_mode(file), FindMode::automatic) << "a folder";
}

TEST(FindModeLoad, RandomAndTruncatedBytesNeverGiveAnythingButAModeTheTextNames) {
  const os::TempFolder folder;
  const fs::path file = folder.path() / "find.txt";
  const std::string valid = " \t accurate \r\n";
  for (std::size_t cut = 0; cut <= valid.size(); ++cut) {
    os::put_file(file, valid.substr(0, cut));
    // The text is three characters of white space, the eight letters of the word, then three more.
    // Cuts of 0 to 10 bytes leave the word incomplete and give automatic; from 11 on it is whole
    // and the rest is trimmed.
    const FindMode expected = valid.substr(0, cut).find("accurate") != std::string::npos
                                  ? FindMode::accurate
                                  : FindMode::automatic;
    EXPECT_EQ(loaded_mode(file), expected) << cut;
  }
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(28);
  for (int round = 0; round < 300; ++round) {
    std::string bytes(random() % 24, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    // Purely random bytes would hardly ever come near a mode's name, so every third round ends in
    // one.
    if (round % 3 == 0) bytes += "light";
    os::put_file(file, bytes);
    // The expected mode is worked out in memory from the same bytes: they must be valid UTF-8
    // before they are parsed, and whatever fails either step becomes automatic.
    const auto parsed = base::utf8_valid(bytes) ? find_mode_parse(bytes) : std::nullopt;
    EXPECT_EQ(loaded_mode(file), parsed.value_or(FindMode::automatic));
  }
}

TEST(FindModeLoad, KeepsThePathsAndStartsWithNoLastWay) {
  const os::TempFolder folder;
  os::put_file(folder.path() / "find.txt", "light");
  const auto state = find_mode_load("server", "w.gguf", "p.gguf", folder.path() / "find.txt");
  EXPECT_EQ(state->server_folder, fs::path("server"));
  EXPECT_EQ(state->weights_path, fs::path("w.gguf"));
  EXPECT_EQ(state->projector_path, fs::path("p.gguf"));
  EXPECT_EQ(state->mode_file, folder.path() / "find.txt");
  EXPECT_EQ(find_last_way(*state), FindWay::none);
  // A loaded state has no download under way and no cancel pending.
  EXPECT_EQ(download_state(state->download), DownloadState(DownloadIdle{}));
  EXPECT_FALSE(state->download.cancel.load());
  EXPECT_EQ(read_bytes(folder.path() / "find.txt"), "light") << "loading never writes";
}

TEST(FindModeSave, WritesExactlyTheModesTextAndLeavesNoPart) {
  const os::TempFolder folder;
  const fs::path file = folder.path() / "find.txt";
  // Longer than any mode's text, so bytes left over from the old contents would show up in the
  // comparison.
  os::put_file(file, "  light  \n and more");
  const auto state = find_mode_load("s", "w", "p", file);
  ::testing::internal::CaptureStderr();
  find_mode_save(*state, FindMode::accurate);
  // A save that works prints nothing. The capture has to be ended here in any case, before another
  // can start.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_bytes(file), "accurate");
  EXPECT_EQ(find_mode_get(*state), FindMode::accurate);
  find_mode_save(*state, FindMode::automatic);
  EXPECT_EQ(read_bytes(file), "auto");
  EXPECT_EQ(loaded_mode(file), FindMode::automatic);
  find_mode_save(*state, FindMode::light);
  EXPECT_EQ(loaded_mode(file), FindMode::light);
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path());
  // Only find.txt may remain after three saves; a temporary file left in the folder would be
  // listed too.
  EXPECT_THAT(names, ElementsAre(file));
}

TEST(FindModeSave, AFileThatCannotBeWrittenIsReportedAndTheModeStillChanges) {
  const os::TempFolder folder;
  // The folder missing is never made, so the file can't be created.
  const fs::path file = folder.path() / "missing" / "find.txt";
  const auto state = find_mode_load("s", "w", "p", file);
  ::testing::internal::CaptureStderr();
  find_mode_save(*state, FindMode::light);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, ::testing::StartsWith("could not save the Find setting: "));
  EXPECT_THAT(said, ::testing::EndsWith("\n"));
  // The message is one line, and the next check wants it longer than its fixed words, so the
  // reason for the failure must be in it.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
  EXPECT_GT(said.size(), std::string_view("could not save the Find setting: \n").size());
  // The choice takes effect in memory even though it could not be stored.
  EXPECT_EQ(find_mode_get(*state), FindMode::light);
  EXPECT_FALSE(fs::exists(file));
}

TEST(LookState, ModeAndLastWayAreReadAndSetFromOtherThreads) {
  const auto state = find_mode_load("s", "w", "p", "/nonexistent/find.txt");
  std::thread setter([&] {
    for (int i = 0; i < 2000; ++i) {
      // The last round is i = 1999, which is odd, so the setter ends on light and model. The
      // checks after the join rely on that.
      state->mode.set(i % 2 ? FindMode::light : FindMode::accurate);
      state->last_way.set(i % 2 ? FindWay::model : FindWay::name);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // No thread stores 7, so the point here is that the reads run alongside the writes.
    EXPECT_NE(find_mode_get(*state), static_cast<FindMode>(7));
    EXPECT_NE(find_last_way(*state), static_cast<FindWay>(7));
  }
  // The final values are certain only once the setter has finished.
  setter.join();
  EXPECT_EQ(find_mode_get(*state), FindMode::light);
  EXPECT_EQ(find_last_way(*state), FindWay::model);
}

// ---------------------------------------------------------------------------------------------
// The worker.

PhoneId phone(std::uint8_t n) {
  // The other bytes stay zero, so ids differ in their first byte only and equal numbers give equal
  // ids.
  PhoneId id{};
  id[0] = n;
  return id;
}

TEST(LookWorker, AnswersInRequestOrderUntilTheRequestsEnd) {
  Rig rig;
  rig.elements.foreground = {with_save(0)};
  // Light mode gives the second request, which matches nothing, an answer that is easy to
  // recognise.
  rig.set_mode(FindMode::light);
  auto [request_tx, request_rx] = base::make_channel<LookRequest>();
  auto [result_tx, result_rx] = base::make_channel<LookResult>();
  ASSERT_TRUE(request_tx.send({phone(1), "save"}));
  ASSERT_TRUE(request_tx.send({phone(2), "nothing here"}));
  ASSERT_TRUE(request_tx.send({phone(3), "save"}));
  { auto closing = std::move(request_tx); }
  // Runs on the test's own thread. The three requests are already waiting and their sender was
  // destroyed in the block above; with the sender still alive, the worker would wait for more and
  // this call would not return.
  look_worker(*rig.state, rig.parts(), std::move(request_rx), std::move(result_tx));

  std::vector<std::pair<PhoneId, std::string>> got;
  while (auto result = result_rx.try_recv()) {
    got.emplace_back(result->phone, base::json_write(result->message));
  }
  // Disconnected, not merely empty: the worker owned the results' sender and must have let it go
  // on returning.
  EXPECT_EQ(result_rx.try_recv().error(), base::RecvError::disconnected) << "its sender is gone";
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::pair(phone(1), kNameFound));
  EXPECT_EQ(got[1].first, phone(2));
  EXPECT_THAT(got[1].second, ::testing::HasSubstr("Find is set to Light"));
  EXPECT_EQ(got[2], std::pair(phone(3), kNameFound));
  // The model is stopped once, when the worker ends, and not after each find.
  EXPECT_EQ(rig.model.stops, 1);
}

TEST(LookWorker, EndsWhenTheResultsReceiverIsGoneAndStopsTheServer) {
  Rig rig;
  rig.elements.foreground = {with_save(0)};
  auto [request_tx, request_rx] = base::make_channel<LookRequest>();
  auto [result_tx, result_rx] = base::make_channel<LookResult>();
  ASSERT_TRUE(request_tx.send({phone(1), "save"}));
  ASSERT_TRUE(request_tx.send({phone(2), "save"}));
  { auto dropped = std::move(result_rx); }
  // The results' receiver is already gone, so the first answer can't be delivered. The worker must
  // take that as its end and leave the second request unserved.
  look_worker(*rig.state, rig.parts(), std::move(request_rx), std::move(result_tx));
  // The button is found at the first foreground read, so one read means one find.
  EXPECT_EQ(rig.elements.roots.size(), 1u) << "one find, then the worker ended";
  EXPECT_EQ(rig.model.stops, 1);
  EXPECT_FALSE(request_tx.send({phone(3), "save"})) << "the worker dropped its receiver";
}

// An element tree that fails as a broken backend might, by throwing.
class ThrowingElements final : public ElementSource {
 public:
  std::optional<std::vector<RawElement>> read(ElementRoot, std::size_t) override {
    throw std::runtime_error("tree gone");
  }
};

TEST(LookWorker, AFindThatThrowsEndsTheWorkerAsAClosedChannelDoes) {
  Rig rig;
  ThrowingElements elements;
  // Built by hand to put the throwing tree in place of the rig's own; the rest comes from the rig.
  const LookParts parts{rig.platform.platform(), rig.grabber, elements,
                        rig.recogniser,          rig.model,   rig.clock};
  auto [request_tx, request_rx] = base::make_channel<LookRequest>();
  auto [result_tx, result_rx] = base::make_channel<LookResult>();
  ASSERT_TRUE(request_tx.send({phone(1), "save"}));
  // Has to exist before the worker runs, or the record would be missed.
  base::LogCapture log;
  // The exception must not leave this call. The worker writes it to the log, stops the model and
  // drops both of its channel ends, so the other side sees closed channels as after a normal end.
  look_worker(*rig.state, parts, std::move(request_rx), std::move(result_tx));
  EXPECT_EQ(rig.model.stops, 1);
  EXPECT_EQ(result_rx.try_recv().error(), base::RecvError::disconnected);
  EXPECT_FALSE(request_tx.send({phone(2), "save"}));
  const auto records = log.records("core::look");
  ASSERT_EQ(records.size(), 1u);
  // The log keeps the exception's own text after the fixed words.
  EXPECT_EQ(records[0].text, "a find failed: tree gone");
}

TEST(LookWorker, WaitsOnItsOwnThreadForRequestsAsTheyCome) {
  Rig rig;
  rig.elements.foreground = {with_save(0)};
  auto [request_tx, request_rx] = base::make_channel<LookRequest>();
  auto [result_tx, result_rx] = base::make_channel<LookResult>();
  // The channel ends move into the thread's function, which is mutable so that it can move them on
  // into look_worker. The rig is only referred to, so it must live until the join.
  std::thread worker([&, rx = std::move(request_rx), tx = std::move(result_tx)]() mutable {
    look_worker(*rig.state, rig.parts(), std::move(rx), std::move(tx));
  });
  for (std::uint8_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(request_tx.send({phone(n), "save"}));
    // Waits for each answer before the next request goes out, so the worker is kept waiting on an
    // open channel between finds.
    auto result = result_rx.recv();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->phone, phone(n));
  }
  { auto closing = std::move(request_tx); }
  // Returns because the request sender was destroyed just above; that is the worker's signal to
  // end.
  worker.join();
  // A blocking receive returns at once here, since the worker's sender is gone and no result is
  // left.
  EXPECT_EQ(result_rx.recv().error(), base::RecvError::disconnected);
  EXPECT_EQ(rig.model.stops, 1);
}

}  // namespace
}  // namespace pelko::core
