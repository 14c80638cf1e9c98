#pragma once
// The worker pool's loop (runtime/parallel_for.h) under the library's own name.
#include "runtime/parallel_for.h"

namespace quarvo_index {

using quarvo::parallel_for_ranges;
using quarvo::run_on_workers;

}  // namespace quarvo_index
