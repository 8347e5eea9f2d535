#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pelko/core/reader.hpp"

namespace tesseract {
class TessBaseAPI;
}

namespace pelko::core::linux_backend {

// Text recognition with Tesseract in the given languages ("eng", "deu", ...), whose data lies in
// `data_dir`. The engine starts on the first recognise and is kept for the next ones; no
// language, or a failed start, fails every read.
class TesseractRecogniser final : public TextRecogniser {
 public:
  TesseractRecogniser(std::vector<std::string> languages, std::string data_dir);
  ~TesseractRecogniser() override;

  std::optional<std::vector<std::vector<RecognisedWord>>> recognise(
      const PixelView& picture) override;

 private:
  bool start();

  std::vector<std::string> languages_;
  std::string data_dir_;
  std::unique_ptr<tesseract::TessBaseAPI> api_;
  bool failed_ = false;
};

// Where the recogniser's language data lies: TESSDATA_PREFIX when set, else the system's folder.
std::string recognition_data_dir();

}  // namespace pelko::core::linux_backend
