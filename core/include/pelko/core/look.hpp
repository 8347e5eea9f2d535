#pragma once

// Find for the phones: the user's Find mode and its file, the order in which one find tries the
// elements' names, the words read on a screenshot and the screen model, and the look worker that
// answers the phones' finds one after another on a thread of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pelko/base/channel.hpp"
#include "pelko/base/clock.hpp"
#include "pelko/core/fetch.hpp"
#include "pelko/core/finder.hpp"
#include "pelko/core/look_worker.hpp"
#include "pelko/core/reader.hpp"
#include "pelko/core/screen_image.hpp"
#include "pelko/core/server.hpp"
#include "pelko/media/platform.hpp"
#include "pelko/media/screen_grabber.hpp"

namespace pelko::core {

// The Find setting: whether and when a find asks the screen model.
enum class FindMode : std::uint8_t {
  automatic = 0,  // "auto": names, then reading, then the screen model
  light = 1,      // "light": names, then reading; never the screen model
  accurate = 2,   // "accurate": names, then the screen model, then reading
};

// How the last find ended.
enum class FindWay : std::uint8_t { name = 0, reading = 1, model = 2, none = 3 };

// "auto", "light" or "accurate": the mode's text, as "find.txt" and the pages hold it.
std::string_view find_mode_text(FindMode mode);

// One byte behind a mutex of its own, held only to copy or store it.
template <typename T>
class LockedByte {
 public:
  explicit LockedByte(T value) : value_(value) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// The program's Find state, made once at start-up by find_mode_load and shared between the shell
// and the look worker. The paths never change; the mode and the last way may be read and set
// from any thread, each under its own lock, and no code holds both locks.
struct LookState {
  LookState(std::filesystem::path server_folder, std::filesystem::path weights_path,
            std::filesystem::path projector_path, std::filesystem::path mode_file,
            FindMode initial_mode)
      : server_folder(std::move(server_folder)),
        weights_path(std::move(weights_path)),
        projector_path(std::move(projector_path)),
        mode_file(std::move(mode_file)),
        mode(initial_mode) {}

  const std::filesystem::path server_folder;   // holds the screen-model server program
  const std::filesystem::path weights_path;    // the screen model's weights file
  const std::filesystem::path projector_path;  // the screen model's image projector file
  const std::filesystem::path mode_file;       // "find.txt" in the data folder
  // The screen model's download and its readers; the look worker does not touch it.
  DownloadSlot download;
  LockedByte<FindMode> mode;
  LockedByte<FindWay> last_way{FindWay::none};
};

// The mode a text names: "auto", "light" or "accurate" exactly (case counts) once white space
// is trimmed from both ends; nothing for any other text.
std::optional<FindMode> find_mode_parse(std::string_view text);

// The Find state with these paths and the mode "find.txt" holds: auto when the file is missing,
// unreadable, not UTF-8 or names no mode. Never writes the file; never fails.
std::shared_ptr<LookState> find_mode_load(std::filesystem::path server_folder,
                                          std::filesystem::path weights_path,
                                          std::filesystem::path projector_path,
                                          std::filesystem::path mode_file);

FindMode find_mode_get(const LookState& state);
FindWay find_last_way(const LookState& state);

// Makes `mode` the Find mode from now on, then writes its text alone to the mode file through a
// temporary sibling. When the file cannot be written, one line saying why goes to standard error;
// the mode stays changed for this run.
void find_mode_save(LookState& state, FindMode mode);

// The screen model as a find asks it. Called on the look thread only.
class ScreenModelPort {
 public:
  virtual ~ScreenModelPort() = default;
  // Where `query` is on the JPEG screenshot, as fractions of its width and height, or the
  // sentence for the phone saying why not. May start the model's server and keep it for later
  // calls.
  virtual LocateResult locate(std::span<const std::uint8_t> jpeg, std::string_view query) = 0;
  // Stops the server kept, if any. Errors are ignored.
  virtual void stop() = 0;
};

// The screen model's server in the look worker's own slot, on the state's paths. Make and use it
// on the look thread: the server is tied to the thread that starts it.
class ServerScreenModel final : public ScreenModelPort {
 public:
  explicit ServerScreenModel(const LookState& state, ServerEnvironment environment = {});
  ~ServerScreenModel() override;
  ServerScreenModel(const ServerScreenModel&) = delete;
  ServerScreenModel& operator=(const ServerScreenModel&) = delete;

  LocateResult locate(std::span<const std::uint8_t> jpeg, std::string_view query) override;
  void stop() override;
  // The server kept, if any.
  const std::optional<ServerChild>& server() const { return server_; }

 private:
  ScreenModelPaths paths_;
  ServerEnvironment environment_;
  std::optional<ServerChild> server_;
};

// What a find runs on. Every reference must outlive the find; all are used on the look thread.
struct LookParts {
  const media::MediaPlatform& platform;  // the display list
  media::ScreenGrabber& grabber;         // the still screenshot
  ElementSource& elements;               // the names read
  TextRecogniser& recogniser;            // the words read
  ScreenModelPort& screen_model;
  base::Clock& clock;  // the waits between the names reads
};

// A find that found: the label for the phone, the point as fractions of the first display's
// width and height, and the way that found it (name, reading or model).
struct LookFound {
  std::string label;
  double x = 0.0;
  double y = 0.0;
  FindWay way = FindWay::none;
  bool operator==(const LookFound&) const = default;
};

// A find that found nothing: the sentence for the phone.
struct LookSentence {
  std::string text;
  bool operator==(const LookSentence&) const = default;
};

using LookAnswer = std::variant<LookFound, LookSentence>;

// The JSON object the phone gets for an answer: {"t": "found", "x", "y", "label", "sure"} or
// {"t": "note", "text"}. x and y are null when not finite.
nlohmann::json look_result_json(const LookAnswer& answer);

// One find of `query`: the names of the foreground window's elements (up to three reads while the
// window grows), the taskbar's, then a screenshot, whose words are read and which the screen model
// may be asked about, as the Find mode says. Records how it ended as the last way.
LookAnswer look_find(LookState& state, const LookParts& parts, std::string_view query);

// Asks the screen model where `query` is on the screenshot, sent as JPEG at most 960 pixels wide.
LocateResult screen_model_look(ScreenModelPort& model, const ScreenImage& image,
                               std::string_view query);

// Answers the requests one after another in the order received, one result each, until
// `requests` has no sender left or `results` no receiver, then stops the screen model's server.
// A find that throws ends the worker the same way. Nothing escapes. Runs on the look thread.
void look_worker(LookState& state, const LookParts& parts, base::Receiver<LookRequest> requests,
                 base::Sender<LookResult> results);

}  // namespace pelko::core
