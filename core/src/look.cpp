/*
 * Finds what a phone asks for on the PC's screen and answers with a point or a sentence for the
 * user. A find tries the names of elements first, then a screenshot, which the text recogniser and
 * the screen model search in an order set by the Find mode. look_worker takes requests one at a
 * time, look_find runs the find and records which way succeeded, and look_result_json builds the
 * reply. The model is stopped when the worker ends.
 */
#include "pelko/core/look.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "pelko/base/log.hpp"
#include "pelko/core/pc.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;

// The waits before each names read of the foreground window, for a window still filling in.
constexpr std::array<std::chrono::milliseconds, 3> kReadWaits{0ms, 500ms, 1000ms};

// The screen model is sent a screenshot at most this wide.
constexpr std::uint32_t kModelImageWidth = 960;

constexpr std::string_view kNoScreen = "I can't see the PC's screen right now. It may be locked.";

std::string several_places(std::string_view query, std::size_t count) {
  return fmt::format(
      "I can see \u201C{}\u201D in {} places and can't tell which you mean. Try more of its words, "
      "or tap it yourself.",
      query, count);
}

std::string not_found_in_light(std::string_view query) {
  return fmt::format(
      "I couldn't find \u201C{}\u201D. Find is set to Light on your PC, so it only finds things by "
      "their name or words.",
      query);
}

LookFound found_by_name(const UiElement& element) {
  return {element.name, element.x, element.y, FindWay::name};
}

// The foreground window's elements, read again while a read finds nothing and the window keeps
// gaining elements, then the taskbar's. A failed read counts as an empty list.
std::optional<LookFound> find_by_names(const LookParts& parts, const media::Display& display,
                                       std::string_view query) {
  std::size_t previous = 0;
  for (std::size_t read = 0; read < kReadWaits.size(); ++read) {
    parts.clock.sleep_for(kReadWaits[read]);
    const auto elements = ui_automation_read(parts.elements, display, false);
    const std::size_t kept = elements ? elements->size() : 0;
    if (elements) {
      if (const auto element = find_by_name(*elements, query)) return found_by_name(*element);
    }
    // The first read has nothing to be compared with, so it never ends the loop. Counts of 12 then
    // 30 lead to a third read; 12 then 12, or 12 then a failed read counted as 0, go straight to
    // the taskbar.
    if (read > 0 && kept <= previous) break;
    previous = kept;
  }
  if (const auto taskbar = ui_automation_read(parts.elements, display, true)) {
    if (const auto element = find_by_name(*taskbar, query)) return found_by_name(*element);
  }
  return std::nullopt;
}

LookAnswer find_answer(LookState& state, const LookParts& parts, std::string_view query) {
  const auto display = first_display(parts.platform);
  // Without a display the names are skipped, and the capture below looks for one again before the
  // answer becomes kNoScreen.
  if (display) {
    if (auto found = find_by_names(parts, *display, query)) return *std::move(found);
  }
  // The recogniser and the model both work on this one picture.
  const auto image = gdi_capture(parts.platform, parts.grabber);
  if (!image) return LookSentence{std::string(kNoScreen)};

  const FindMode mode = find_mode_get(state);
  std::optional<std::string> model_sentence;
  // A failed look leaves its sentence in model_sentence instead of ending the find, so the steps
  // after it still run.
  const auto ask_model = [&]() -> std::optional<LookFound> {
    auto point = screen_model_look(parts.screen_model, *image, query);
    if (point) return LookFound{std::string(query), point->x, point->y, FindWay::model};
    model_sentence = std::move(point.error());
    return std::nullopt;
  };

  // Accurate asks the model before the words are read, automatic only when the reading gave no
  // single place, and light not at all.
  if (mode == FindMode::accurate) {
    if (auto found = ask_model()) return *std::move(found);
  }
  // Stays at NoWordsMatch when the read fails, so a failed recogniser counts as a picture without
  // the words.
  WordsMatch read = NoWordsMatch{};
  const PixelView picture{image->pixels, image->width, image->height};
  if (const auto lines = screen_text_read(parts.recogniser, picture)) {
    read = words_match(*lines, query);
  }
  if (const auto* words = std::get_if<WordsFound>(&read)) {
    return LookFound{std::string(query), words->x, words->y, FindWay::reading};
  }
  if (mode == FindMode::automatic) {
    if (auto found = ask_model()) return *std::move(found);
  }

  // Several matches go before the model's sentence. The last return is reached only in light mode,
  // because in the other two the model has by now either given a point or set model_sentence.
  if (const auto* several = std::get_if<WordsInSeveralPlaces>(&read)) {
    return LookSentence{several_places(query, several->count)};
  }
  if (model_sentence) return LookSentence{*std::move(model_sentence)};
  return LookSentence{not_found_in_light(query)};
}

// The worker's last word on a find that threw; the log must not throw in its turn.
void log_failure(std::string_view what) {
  try {
    base::logger("core::look")->error("a find failed: {}", what);
  } catch (...) {
  }
}

// JSON has no NaN or infinity, so such a coordinate is sent as null.
nlohmann::json number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

ServerScreenModel::ServerScreenModel(const LookState& state, ServerEnvironment environment)
    : paths_{state.server_folder, state.weights_path, state.projector_path},
      environment_(environment) {}

// look_worker has already called stop when its loop ended, so stop_server must accept a server
// that is stopped twice.
ServerScreenModel::~ServerScreenModel() { stop(); }

LocateResult ServerScreenModel::locate(std::span<const std::uint8_t> jpeg, std::string_view query) {
  return screen_model_locate(server_, paths_, jpeg, query, environment_);
}

void ServerScreenModel::stop() { stop_server(server_); }

nlohmann::json look_result_json(const LookAnswer& answer) {
  if (const auto* found = std::get_if<LookFound>(&answer)) {
    // "sure" is true only for a match by element name; a point from the reading or the model is
    // sent with false.
    return {{"t", "found"},
            {"x", number_or_null(found->x)},
            {"y", number_or_null(found->y)},
            {"label", found->label},
            {"sure", found->way == FindWay::name}};
  }
  return {{"t", "note"}, {"text", std::get<LookSentence>(answer).text}};
}

LookAnswer look_find(LookState& state, const LookParts& parts, std::string_view query) {
  LookAnswer answer = find_answer(state, parts, query);
  const auto* found = std::get_if<LookFound>(&answer);
  // Set after each answer, so a find that ends in a sentence replaces an earlier way with none.
  state.last_way.set(found ? found->way : FindWay::none);
  return answer;
}

LocateResult screen_model_look(ScreenModelPort& model, const ScreenImage& image,
                               std::string_view query) {
  const auto jpeg = model_screenshot_jpeg(image, kModelImageWidth);
  // A picture that can't be encoded gives the same sentence as a failed capture; find_answer
  // passes it on as model_sentence.
  if (!jpeg) return std::unexpected(std::string(kNoScreen));
  return model.locate(*jpeg, query);
}

void look_worker(LookState& state, const LookParts& parts, base::Receiver<LookRequest> requests,
                 base::Sender<LookResult> results) {
  // The try surrounds the whole loop, so a find that throws ends the worker and its request gets
  // no result. Otherwise the loop ends when recv gives nothing or a result can't be sent.
  try {
    while (auto request = requests.recv()) {
      LookResult result{request->phone, look_result_json(look_find(state, parts, request->query))};
      if (!results.send(std::move(result))) break;
    }
  } catch (const std::exception& error) {
    log_failure(error.what());
  } catch (...) {
    log_failure("unknown exception");
  }
  // Runs however the loop ended, so the model is stopped after a failure too. An exception from
  // stop is dropped here and doesn't leave the worker.
  try {
    parts.screen_model.stop();
  } catch (...) {
  }
}

}  // namespace pelko::core
