// Binary messages from the relay into the pairing and session state, as a stranger sends them:
// each input is cut into frames (a length byte, then that many bytes) for a PC with a pending
// pairing offer and one paired phone.
// Beyond not crashing: nobody without a key can pass the seal, so every frame is ignored and the
// paired phones stay as they were.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "check.hpp"
#include "pelko/base/clock.hpp"
#include "pelko/base/random.hpp"
#include "pelko/core/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  base::ManualClock clock;
  core::LinkState state(base::system_random(), clock);
  core::Phone paired;
  paired.id = {1, 2, 3, 4, 5, 6, 7, 8};
  paired.key.fill(9);
  state.phones.push_back(paired);
  (void)core::pairing_code_new(state, core::PcId{8, 7, 6, 5, 4, 3, 2, 1});
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    const std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 1);
    const auto frame = rest.subspan(1, length);
    rest = rest.subspan(1 + length);
    const core::ReceiveOutcome outcome = core::link_receive(state, frame, "PC");
    PELKO_FUZZ_CHECK(std::holds_alternative<core::receive::Ignore>(outcome));
    PELKO_FUZZ_CHECK(state.phones.size() == 1 && state.phones[0] == paired);
  }
  return 0;
}
