#pragma once
// A file that must not outlive the process when it is interrupted: the
// temporary file of a save in progress.
#include <filesystem>

namespace quarvo_index {

// While an instance lives, a SIGINT or SIGTERM that ends the process removes
// `path` first, then ends the process by the signal as before. Only signals
// left at their default action are taken over, and only while some instance
// lives; a program with its own handler (Python's SIGINT, say) keeps it, and
// its save runs to the end. A path that does not fit the registry's fixed
// room, or more saves at once than it has slots for, are left as before: the
// next save to the same path removes what they leave.
class RemovedOnTermination {
  public:
    explicit RemovedOnTermination(const std::filesystem::path& path);
    ~RemovedOnTermination();
    RemovedOnTermination(const RemovedOnTermination&) = delete;
    RemovedOnTermination& operator=(const RemovedOnTermination&) = delete;

  private:
    int slot_ = -1;
};

}  // namespace quarvo_index
