#include "file/termination_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace quarvo_index {
namespace {

// The registry the handler reads: fixed storage, lock-free states, so that
// reading it from a signal handler is safe.
enum SlotState : int { kFree = 0, kFilling = 1, kArmed = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    char path[4096];
};

constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
std::array<Slot, 16> slots;
static_assert(std::atomic<int>::is_always_lock_free);

void remove_files_and_end(int signal_number) {
    const int saved_errno = errno;
    for (Slot& slot : slots) {
        if (slot.state.load(std::memory_order_acquire) == kArmed) ::unlink(slot.path);
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    errno = saved_errno;
    // Blocked until this handler returns; then the default action ends the
    // process, and its parent sees it ended by this signal.
    ::raise(signal_number);
}

// Installs the handler for the signals at their default action while at least
// one file is registered.
class HandlerInstallation {
  public:
    void acquire() {
        const std::lock_guard lock(mutex_);
        if (users_++ > 0) return;
        for (size_t i = 0; i < kSignals.size(); ++i) {
            struct sigaction current {};
            installed_[i] = false;
            if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction ours {};
            ours.sa_handler = remove_files_and_end;
            sigemptyset(&ours.sa_mask);
            for (int other : kSignals) sigaddset(&ours.sa_mask, other);
            installed_[i] = ::sigaction(kSignals[i], &ours, nullptr) == 0;
        }
    }

    void release() {
        const std::lock_guard lock(mutex_);
        if (--users_ > 0) return;
        for (size_t i = 0; i < kSignals.size(); ++i) {
            if (!installed_[i]) continue;
            struct sigaction current {};
            if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
            // Someone who installed a handler since keeps it.
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != remove_files_and_end)
                continue;
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            sigemptyset(&default_action.sa_mask);
            ::sigaction(kSignals[i], &default_action, nullptr);
        }
    }

  private:
    std::mutex mutex_;
    int users_ = 0;
    std::array<bool, kSignals.size()> installed_{};
};

HandlerInstallation& installation() {
    static HandlerInstallation instance;
    return instance;
}

}  // namespace

RemovedOnTermination::RemovedOnTermination(const std::filesystem::path& path) {
    std::error_code error;
    // Absolute, so that it names the same file whatever the working directory
    // is when a signal comes.
    const std::string name = std::filesystem::absolute(path, error).string();
    if (error || name.size() >= sizeof(Slot::path)) return;
    for (size_t i = 0; i < slots.size(); ++i) {
        int expected = kFree;
        if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
        std::memcpy(slots[i].path, name.c_str(), name.size() + 1);
        installation().acquire();
        slots[i].state.store(kArmed, std::memory_order_release);
        slot_ = static_cast<int>(i);
        return;
    }
}

RemovedOnTermination::~RemovedOnTermination() {
    if (slot_ < 0) return;
    slots[static_cast<size_t>(slot_)].state.store(kFree, std::memory_order_release);
    installation().release();
}

}  // namespace quarvo_index
