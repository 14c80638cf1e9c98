#pragma once
// Handing back the memory of input rows the build has finished with. Once a
// batch is stored in the index (in its own precision), its input rows are
// never read again; their whole pages are returned to the operating system so
// the input and the index are not both resident at the end of the build. A
// pass over a mapped file releases the pages behind it the same way.
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarvo_tools::io {

class ConsumedRows {
  public:
    explicit ConsumedRows(std::span<const float> rows);

    // Rows [0, floats) are consumed: the pages that lie wholly inside that
    // prefix (and were not released before) are released. Released rows of a
    // file mapping read back from the file (the page cache keeps them); those
    // of an owned buffer read as zeros and must not be read again.
    void release_through(size_t floats);
    // The same for rows read in several passes, each from the start: a count
    // below the last one given begins the next pass, whose consumed rows are
    // released again as it goes.
    void release_pass_through(size_t floats);

  private:
    uintptr_t begin_ = 0;
    uintptr_t end_ = 0;
    uintptr_t first_page_ = 0;
    uintptr_t released_ = 0;  // page-aligned end of what is released so far
    size_t pass_floats_ = 0;  // the last count given to release_pass_through
};

}  // namespace quarvo_tools::io
