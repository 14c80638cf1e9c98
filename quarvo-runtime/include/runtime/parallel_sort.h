#pragma once
// Sorting on the worker pool. Under ThreadSanitizer, where the pool's own
// synchronisation is invisible (runtime/parallel_for.h), the sort runs on the
// calling thread. Neither sort is stable, so their results agree wherever
// values that compare equal are identical, as the ids and (id, position)
// pairs sorted with it are.
#include <algorithm>

#include "runtime/parallel_for.h"

#ifndef QUARVO_PLAIN_THREADS
#include <tbb/parallel_sort.h>
#endif

namespace quarvo {

// Sorts [first, last) ascending by operator<.
template <typename RandomIt>
void parallel_sort(RandomIt first, RandomIt last) {
#ifdef QUARVO_PLAIN_THREADS
    std::sort(first, last);
#else
    tbb::parallel_sort(first, last);
#endif
}

}  // namespace quarvo
