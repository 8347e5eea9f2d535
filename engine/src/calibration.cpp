/*
 * Calibrates the key channels of the cache records by running the model over a set of token ids,
 * and keeps the resulting offsets and scales in a file so that they can be loaded instead of
 * computed again. model_calibrate does the runs, slots_save writes each record's channel_offset
 * and channel_scale, and slots_load puts them back. The file is bare little-endian f32 values
 * without a header, so reader and writer have to agree on the order: record by record, offsets
 * before scales.
 */
#include "calibration.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "le_bytes.hpp"
#include "pelko/engine/forward.hpp"
#include "pelko/engine/mem.hpp"
#include "pelko/engine/model.hpp"
#include "pelko/engine/notes.hpp"

namespace pelko::engine {
namespace {

// Mixes chat turns, JSON tool calls, prose, code, HTML and several languages. In the raw literal,
// quotes and line breaks count as they stand, so any edit changes the bytes that
// calibration_sample returns. A slots file does not record which text it came from, and slots_load
// would still accept one made with the earlier text.
constexpr std::string_view kSample = R"sample(<|im_start|>system
You are a careful assistant. Answer briefly and use a tool when one fits.

# Tools
<tools>
{"type": "function", "function": {"name": "get_weather", "description": "Look up the weather for a town.", "parameters": {"type": "object", "properties": {"town": {"type": "string", "description": "Town name"}, "day": {"type": "integer", "enum": [0, 1, 2, 3]}}, "required": ["town"]}}}
{"type": "function", "function": {"name": "send_note", "description": "Save a short note for later.", "parameters": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}}}
</tools><|im_end|>
<|im_start|>user
Will it rain in Porto on Tuesday? If so, remind me to pack a coat.<|im_end|>
<|im_start|>assistant
<tool_call>
{"name": "get_weather", "arguments": {"town": "Porto", "day": 2}}
</tool_call><|im_end|>
<|im_start|>user
Thanks. Here is a list from the kitchen:
0. flour, 2 kg
1. butter (unsalted)
2. eggs x 12
3. "dark" sugar - 500g
4. lemon / lime
Which of these would go off first?<|im_end|>
<|im_start|>assistant
The eggs and the butter. Keep both cold.<|im_end|>

The lighthouse had stood on the rocks for two hundred years before anyone thought to count its steps. Marta counted them on her first morning: one hundred and ninety-four, with a landing at every thirtieth. From the top she could see fishing boats, a ferry, and, on clear days, the hills on the other side of the bay. She wrote all of this down, because her grandfather had told her that a thing not written down is a thing half lost.

In chemistry, a catalyst speeds up a reaction without being used up. It does so by offering a path that needs less energy. Enzymes are catalysts made by living cells; heat, acid or salt can change their shape and stop them working.

function area(shape) {
  if (shape.kind === 'circle') return Math.PI * shape.r ** 2;
  return shape.w * shape.h; // boxes
}

<form><label for="q">Search the archive</label><input id="q" name="q" type="text" value=""><button>Go</button></form>

Q: What is 17 times 6? A: 102. Q: Which planet is the largest? A: Jupiter. Q: Is the museum open on Mondays? A: No, it opens Tuesday to Sunday, 10:00-18:00.

El tren sale a las ocho. Le marché ferme à midi. Der Schlüssel liegt auf dem Tisch. Prices: $4.50, 12 EUR, 1,999 yen; order #A-3381, due 2031-04-09.
)sample";

// The size is compared before anything is allocated or read, so a file of another length costs
// nothing. A failed open shows up as a failed read. After a false return, bytes may already be
// resized or partly filled.
bool read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes,
               std::uint64_t expected_size) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size != expected_size) return false;
  std::ifstream in(path, std::ios::binary);
  bytes.resize(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return in && static_cast<std::uint64_t>(in.gcount()) == size;
}

// The order matters: statistics have to be started before the forward run that feeds them, and
// each record is calibrated only once that run is over.
void pass(Model& model, std::span<const std::uint32_t> ids, Notes& notes) {
  for (CacheRecord& record : notes.records) cache_stats_start(record);
  block_reset(notes);
  model_forward(model, ids, notes);
  for (CacheRecord& record : notes.records) cache_calibrate(record);
}

}  // namespace

std::string_view calibration_sample() { return kSample; }

// Loads all records or none: every value is checked before the first record is touched, so a false
// return leaves notes as they were. Offsets must be finite, and scales finite and above zero. Two
// records with d = 64 need 2 * 64 * 8 = 1024 bytes; record 1 then has its offsets at values 128 to
// 191 and its scales at 192 to 255.
bool slots_load(const Model& model, Notes& notes, const std::filesystem::path& path) {
  const std::size_t d = static_cast<std::size_t>(model.key_length);
  std::vector<std::uint8_t> bytes;
  if (!read_file(path, bytes, std::uint64_t{notes.records.size()} * d * 8)) return false;

  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = get_f32_le(&bytes[4 * i]);
  for (std::size_t r = 0; r < notes.records.size(); ++r) {
    for (std::size_t c = 0; c < d; ++c) {
      const float offset = values[2 * d * r + c];
      const float scale = values[2 * d * r + d + c];
      if (!std::isfinite(offset) || !std::isfinite(scale) || !(scale > 0.0f)) return false;
    }
  }
  for (std::size_t r = 0; r < notes.records.size(); ++r) {
    CacheRecord& record = notes.records[r];
    record.channel_offset.assign(values.begin() + 2 * d * r, values.begin() + 2 * d * r + d);
    record.channel_scale.assign(values.begin() + 2 * d * r + d, values.begin() + 2 * d * (r + 1));
  }
  return true;
}

// Failure is silent: the caller gets no result, and the partial file is removed. The image goes to
// a neighbouring ".part" file first and is then renamed, so a write that fails halfway does not
// damage a file already at path.
void slots_save(const Notes& notes, const std::filesystem::path& path) {
  std::vector<std::uint8_t> image;
  for (const CacheRecord& record : notes.records) {
    for (const auto* values : {&record.channel_offset, &record.channel_scale}) {
      for (float v : *values) {
        image.resize(image.size() + 4);
        put_f32_le(image.data() + image.size() - 4, v);
      }
    }
  }
  std::filesystem::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    // Flushing pushes buffered bytes out now, so that a write error shows in the stream state
    // before the test. The enclosing block closes the stream before the rename.
    out.flush();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return;
    }
  }
  std::error_code error;
  std::filesystem::rename(part, path, error);
  if (error) std::filesystem::remove(part, error);
}

// The second pass starts its statistics afresh and runs on records that the first has already
// calibrated. The last reset hands notes back in their reset state, not as the calibration run
// left them.
void model_calibrate(Model& model, std::span<const std::uint32_t> ids, Notes& notes) {
  pass(model, ids, notes);
  pass(model, ids, notes);
  block_reset(notes);
}

}  // namespace pelko::engine
