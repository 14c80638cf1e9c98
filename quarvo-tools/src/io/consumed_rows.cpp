#include "io/consumed_rows.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace quarvo_tools::io {
namespace {

uintptr_t page_size() {
    static const auto size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

ConsumedRows::ConsumedRows(std::span<const float> rows)
    : begin_(reinterpret_cast<uintptr_t>(rows.data())),
      end_(begin_ + rows.size_bytes()),
      // The first page may hold bytes before the rows (a file header, another
      // allocation): only pages from the first boundary on are released.
      first_page_((begin_ + page_size() - 1) / page_size() * page_size()),
      released_(first_page_) {}

void ConsumedRows::release_through(size_t floats) {
    const uintptr_t consumed = std::min(end_, begin_ + floats * sizeof(float));
    const uintptr_t until = consumed / page_size() * page_size();
    if (until <= released_) return;
    // Advice only: a refusal leaves the pages resident and changes nothing else.
    (void)::madvise(reinterpret_cast<void*>(released_), until - released_, MADV_DONTNEED);
    released_ = until;
}

void ConsumedRows::release_pass_through(size_t floats) {
    if (floats < pass_floats_) released_ = first_page_;
    pass_floats_ = floats;
    release_through(floats);
}

}  // namespace quarvo_tools::io
