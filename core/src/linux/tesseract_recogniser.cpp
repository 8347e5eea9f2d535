/*
 * Turns a BGRA picture into lines of words with pixel boxes by running Tesseract over it.
 * recognise checks the picture's size, has start make the engine if there is none yet, converts
 * the pixels and walks the result word by word. The engine is shared between calls, so they must
 * not overlap. nullopt means the read failed; an empty list means it worked but found no words.
 */
#include "linux/tesseract_recogniser.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cstdlib>
#include <limits>

#include "pelko/base/utf8.hpp"

namespace pelko::core::linux_backend {
namespace {

// The picture as 24-bit RGB, the layout the recogniser reads.
std::vector<std::uint8_t> rgb_of(const PixelView& picture, std::size_t pixels) {
  std::vector<std::uint8_t> rgb(pixels * 3);
  // Nothing here checks bounds, so the caller must know that the picture holds pixels * 4 bytes.
  // The bytes 10, 20, 30, 255 become 30, 20, 10.
  const std::uint8_t* in = picture.bgra.data();
  for (std::size_t i = 0; i < pixels; ++i, in += 4) {
    rgb[i * 3] = in[2];
    rgb[i * 3 + 1] = in[1];
    rgb[i * 3 + 2] = in[0];
  }
  return rgb;
}

// Gives the form Init takes for several languages: "deu" and "eng" become "deu+eng".
std::string joined(const std::vector<std::string>& languages) {
  std::string all;
  for (const std::string& l : languages) all += (all.empty() ? "" : "+") + l;
  return all;
}

}  // namespace

TesseractRecogniser::TesseractRecogniser(std::vector<std::string> languages, std::string data_dir)
    : languages_(std::move(languages)), data_dir_(std::move(data_dir)) {}

// Defined here because the header only declares TessBaseAPI, and unique_ptr needs the full type to
// delete it.
TesseractRecogniser::~TesseractRecogniser() {
  if (api_) api_->End();
}

// api_ is set only after Init worked, so a non-null api_ is a started engine. A failed Init is
// remembered and not tried again.
bool TesseractRecogniser::start() {
  if (api_) return true;
  if (failed_ || languages_.empty()) return false;
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(data_dir_.c_str(), joined(languages_).c_str()) != 0) {
    failed_ = true;
    return false;
  }
  api_ = std::move(api);
  return true;
}

std::optional<std::vector<std::vector<RecognisedWord>>> TesseractRecogniser::recognise(
    const PixelView& picture) {
  // At most 536870911, so the row length width * 3 below still fits an int.
  constexpr std::uint64_t kMaxSide = std::numeric_limits<int>::max() / 4;
  // Dividing the size avoids an overflow. A 100 by 50 picture with 19999 bytes gives 19999 / 4 /
  // 100 = 49 rows and is refused.
  if (picture.width == 0 || picture.height == 0 || picture.width > kMaxSide ||
      picture.height > kMaxSide || picture.bgra.size() / 4 / picture.width < picture.height) {
    return std::nullopt;
  }
  if (!start()) return std::nullopt;
  const int width = static_cast<int>(picture.width);
  const int height = static_cast<int>(picture.height);
  // Read at full size: 14 px text comes back whole, with boxes within a few pixels.
  const std::vector<std::uint8_t> rgb =
      rgb_of(picture, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  api_->SetImage(rgb.data(), width, height, 3, width * 3);
  api_->SetSourceResolution(96);
  if (api_->Recognize(nullptr) != 0) return std::nullopt;
  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  std::vector<std::vector<RecognisedWord>> lines;
  if (!it || it->Empty(tesseract::RIL_WORD)) return lines;
  do {
    // The first word opens a line in any case, so lines.back() below is valid.
    if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) lines.emplace_back();
    const std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!text || !it->BoundingBox(tesseract::RIL_WORD, &x0, &y0, &x1, &y1)) return std::nullopt;
    std::string word = base::utf8_lossy(text.get());
    // Text on a filled box comes back as blank words.
    if (base::utf8_trim(word).empty()) continue;
    lines.back().push_back({std::move(word), static_cast<double>(x0), static_cast<double>(y0),
                            static_cast<double>(x1 - x0), static_cast<double>(y1 - y0)});
  } while (it->Next(tesseract::RIL_WORD));
  // A line whose words were all blank is still in the list as an empty entry.
  std::erase_if(lines, [](const auto& line) { return line.empty(); });
  api_->Clear();
  return lines;
}

std::string recognition_data_dir() {
  // An empty TESSDATA_PREFIX counts as unset.
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  return PELKO_TESSDATA_DIR;
}

}  // namespace pelko::core::linux_backend
