#pragma once
// Handing back the memory of input rows the build has finished with. Once a
// batch is stored in the index (in its own precision), its input rows are
// never read again; their whole pages are returned to the operating system so
// the input and the index are not both resident at the end of the build.
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarvo_tools::io {

class ConsumedRows {
  public:
    explicit ConsumedRows(std::span<const float> rows);

    // Rows [0, floats) are consumed: the pages that lie wholly inside that
    // prefix (and were not released before) are released. The released rows
    // must not be read again: a mapped file would be read back from the page
    // cache, an owned buffer would read zeros.
    void release_through(size_t floats);

  private:
    uintptr_t begin_ = 0;
    uintptr_t end_ = 0;
    uintptr_t released_ = 0;  // page-aligned end of what is released so far
};

}  // namespace quarvo_tools::io
