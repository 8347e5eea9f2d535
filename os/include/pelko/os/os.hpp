#pragma once

// Small layers in place of facilities the operating system gives elsewhere: each concern has a
// header of its own here, a Linux backend under src/linux/ and a fake in os_fakes.
namespace pelko::os {}
