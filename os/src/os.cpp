#include "pelko/os/os.hpp"
