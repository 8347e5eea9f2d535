#include "scale_kernels.hpp"

namespace pelko::media::detail {

void band_avx2(const Band& band) { band_plain(band); }

}  // namespace pelko::media::detail
