#pragma once

// Calibration of the key cache's per-channel offsets and scales over a built-in sample text, and
// the slots file beside the model that keeps the result.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace pelko::engine {

struct Model;
struct Notes;

// The built-in sample text (2,323 bytes): a tool-calling chat, then prose, code and markup.
std::string_view calibration_sample();

// Applies the slots file to every cache record. False (nothing changed) when the file cannot be
// read, has the wrong size, or holds a value that is not finite or a scale that is not above 0.
bool slots_load(const Model& model, Notes& notes, const std::filesystem::path& path);

// Writes every record's offsets and scales through a ".part" file renamed into place; a failure
// is ignored (the next load calibrates again).
void slots_save(const Notes& notes, const std::filesystem::path& path);

// Two statistics passes of the forward pass over the sample's ids; leaves the history empty.
void model_calibrate(Model& model, std::span<const std::uint32_t> ids, Notes& notes);

}  // namespace pelko::engine
