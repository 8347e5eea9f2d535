#pragma once

// The shell's readers of outside input that need no GTK: page command requests as WebKit hands
// them over, and the messages of a later start on the instance socket.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::app::gtk {

// The largest page command body taken in.
inline constexpr std::size_t kCommandBodyCap = 4 * 1024 * 1024;
// The largest message of a later start.
inline constexpr std::size_t kInstanceMessageCap = 64 * 1024;

struct CommandTarget {
  std::string command;
  std::string origin;
};

// Checks a page command request before anything runs: POST to kCommandAddress + name (a name
// of letters, digits and "_"), an Origin that is present and not "null". Gives the refusal text
// otherwise.
std::expected<CommandTarget, std::string> check_command_request(std::string_view method,
                                                                std::string_view uri,
                                                                const std::string* origin);

// The embedded page's path ("/phone.html") in "pelko://app/phone.html", without query or
// fragment; nothing for another address.
std::optional<std::string> page_path(std::string_view uri);

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const SecondStart&, const SecondStart&) = default;
};

// {"args":[texts],"cwd":text}, at most kInstanceMessageCap bytes.
std::string write_instance_message(const SecondStart& start);
std::optional<SecondStart> read_instance_message(std::string_view bytes);

// The MIME type of an embedded page file by its extension.
std::string_view page_content_type(std::string_view path);

}  // namespace pelko::app::gtk
