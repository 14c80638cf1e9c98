#pragma once
// Joining independently deflated pieces into one deflate stream.
//
// A compressor that writes whole streams (one call per piece, no flush modes)
// marks its last block final. Such a stream can be continued by another once
// that flag is cleared and the stream is padded to a byte boundary with an
// empty stored block, as a sync flush would have ended it; finding the last
// block means walking the stream's block structure (without writing any
// output).
#include <vector>

namespace quarvo_index {

// Turns a complete raw deflate stream into one that another stream's bytes may
// follow: its final block becomes non-final and an empty stored block ends it
// on a byte boundary. Returns false, leaving `stream` as it was, when the bytes
// are not one well-formed deflate stream that ends in its last byte.
bool make_deflate_stream_continuable(std::vector<unsigned char>& stream);

}  // namespace quarvo_index
