#include "linux/recognition_languages.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

namespace pelko::core::linux_backend {
namespace {

// ISO 639-1 language (with a region where it picks the script) to the recogniser's code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 41> kCodes = {{
    {"ar", "ara"}, {"bg", "bul"}, {"ca", "cat"}, {"cs", "ces"}, {"da", "dan"},     {"de", "deu"},
    {"el", "ell"}, {"en", "eng"}, {"es", "spa"}, {"et", "est"}, {"fa", "fas"},     {"fi", "fin"},
    {"fr", "fra"}, {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"},     {"id", "ind"},
    {"is", "isl"}, {"it", "ita"}, {"ja", "jpn"}, {"ko", "kor"}, {"lt", "lit"},     {"lv", "lav"},
    {"nb", "nor"}, {"nl", "nld"}, {"nn", "nor"}, {"no", "nor"}, {"pl", "pol"},     {"pt", "por"},
    {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"}, {"sl", "slv"}, {"sr", "srp"},     {"sv", "swe"},
    {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"}, {"vi", "vie"}, {"zh", "chi_sim"},
}};

std::optional<std::string_view> code_of(std::string_view locale) {
  // "de_DE.UTF-8@euro": the language, and the region for the one language split by script.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return "eng";
  const std::string_view language = locale.substr(0, locale.find('_'));
  if (locale == "zh_TW" || locale == "zh_HK") return "chi_tra";
  for (const auto& [name, code] : kCodes) {
    if (name == language) return code;
  }
  return std::nullopt;
}

std::vector<std::string_view> split(std::string_view list, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = list.find(separator);
    if (!list.substr(0, at).empty()) parts.push_back(list.substr(0, at));
    if (at == std::string_view::npos) return parts;
    list.remove_prefix(at + 1);
  }
}

std::optional<std::string> first_set(const EnvLookup& env) {
  for (const std::string_view name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = env(name);
    if (value && value->find_first_not_of(':') != std::string::npos) return value;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> recognition_languages(const EnvLookup& env) {
  const std::optional<std::string> value = first_set(env);
  std::vector<std::string> codes;
  // Without any locale setting the process runs in the C locale.
  const std::string locales = value.value_or("C");
  for (const std::string_view locale : split(locales, ':')) {
    const auto code = code_of(locale);
    if (code && std::find(codes.begin(), codes.end(), *code) == codes.end()) {
      codes.emplace_back(*code);
    }
  }
  return codes;
}

std::vector<std::string> installed_languages(const std::vector<std::string>& wanted,
                                             const std::string& data_dir) {
  std::vector<std::string> installed;
  for (const std::string& code : wanted) {
    std::error_code error;
    if (std::filesystem::is_regular_file(std::filesystem::path(data_dir) / (code + ".traineddata"),
                                         error)) {
      installed.push_back(code);
    }
  }
  return installed;
}

}  // namespace pelko::core::linux_backend
