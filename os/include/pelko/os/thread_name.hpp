#pragma once

#include <string>
#include <string_view>

// Names of threads as debuggers and process lists show them.
namespace pelko::os {

// Names the calling thread. Linux keeps at most 15 bytes; a longer name is cut there.
void name_this_thread(std::string_view name);

// The calling thread's name.
std::string this_thread_name();

}  // namespace pelko::os
