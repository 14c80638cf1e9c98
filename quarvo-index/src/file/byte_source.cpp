// Where the record's bytes come from when an index file is read.
#include "file/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "file/os_error_text.h"

namespace quarvo_index {

ssize_t FileSource::read_some(unsigned char* dst, size_t n, std::string& error) {
    for (;;) {
        ssize_t r = ::read(fd_, dst, n);
        if (r >= 0) return r;
        // A signal interrupted the read before any byte arrived, so it is tried again.
        if (errno == EINTR) continue;
        error = os_error_text(errno);
        refused_ = true;
        return -1;
    }
}

ssize_t MemorySource::read_some(unsigned char* dst, size_t n, std::string&) {
    const size_t take = std::min(n, rest_.size());
    if (take == 0) return 0;  // an empty span may hold no pointer
    std::memcpy(dst, rest_.data(), take);
    rest_ = rest_.subspan(take);
    return static_cast<ssize_t>(take);
}

// Setting stop_ under the lock keeps the worker from missing it between testing its condition and
// going to sleep. The join waits for a read in progress, so inner_ must still be alive here.
ReadAheadSource::~ReadAheadSource() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

// The caller's side: current_ and pos_ are touched by this thread alone, so copying from them
// needs no lock. A call never spans two chunks and may return fewer than n bytes.
ssize_t ReadAheadSource::read_some(unsigned char* dst, size_t n, std::string& error) {
    while (pos_ == current_.size()) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!current_.empty()) {
            // The drained buffer goes back to the worker, which reuses its allocation.
            spare_.push_back(std::move(current_));
            changed_.notify_all();
        }
        current_.clear();
        pos_ = 0;
        changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
        // Queued chunks go out before the end or a failure is reported, so bytes read ahead of an
        // error still reach the caller.
        if (!ready_.empty()) {
            current_ = std::move(ready_.front());
            ready_.pop_front();
            changed_.notify_all();
            continue;
        }
        if (!failure_.empty()) {
            error = failure_;
            return -1;
        }
        return 0;
    }
    size_t take = std::min(n, current_.size() - pos_);
    std::memcpy(dst, current_.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
}

// The worker's side: it holds the lock only to wait and to exchange buffers, never while reading,
// so the caller can take finished chunks during a slow read.
void ReadAheadSource::run() {
    for (;;) {
        std::vector<unsigned char> buffer;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // At most kAhead chunks of 1 MiB wait in the queue, which bounds memory when the
            // caller is slower.
            changed_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
            if (stop_) return;
            if (!spare_.empty()) {
                buffer = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        buffer.resize(kChunk);
        size_t filled = 0;
        std::string error;
        bool failed = false;
        // Short reads are gathered until the chunk is full, so a chunk below kChunk means the
        // source ended or failed.
        while (filled < kChunk) {
            ssize_t r = inner_.read_some(buffer.data() + filled, kChunk - filled, error);
            if (r < 0) {
                failed = true;
                break;
            }
            if (r == 0) break;
            filled += static_cast<size_t>(r);
        }
        buffer.resize(filled);
        std::lock_guard<std::mutex> lock(mutex_);
        if (filled > 0) ready_.push_back(std::move(buffer));
        if (failed || filled < kChunk) {
            failure_ = failed ? error : std::string();
            finished_ = true;
            changed_.notify_all();
            return;
        }
        changed_.notify_all();
    }
}

}  // namespace quarvo_index
