#pragma once
// The worker pool's loop (quarvo/parallel_for.h) under the library's own name.
#include "quarvo/parallel_for.h"

namespace quarvo_index {

using quarvo::parallel_for_ranges;

}  // namespace quarvo_index
