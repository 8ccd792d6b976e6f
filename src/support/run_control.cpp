#include "vantrel/run_control.hpp"

namespace vantrel {

void RunWatch::poll() {
    // Once the watcher asked to stop (or threw), it is not called again: a caller that raised
    // from it must not see it run a second time while the workers wind down.
    if (!control_.watch || watch_error_ || stopped_by_watcher_) {
        return;
    }
    const Progress progress{done_.load(std::memory_order_relaxed), total_,
                            rows_.load(std::memory_order_relaxed),
                            bytes_.load(std::memory_order_relaxed)};
    try {
        if (!control_.watch(progress)) {
            stopped_by_watcher_ = true;
            stop_.store(true, std::memory_order_relaxed);
        }
    } catch (...) {
        watch_error_ = std::current_exception();
        stop_.store(true, std::memory_order_relaxed);
    }
}

void RunWatch::rethrow_watch_error() const {
    if (watch_error_) {
        std::rethrow_exception(watch_error_);
    }
}

} // namespace vantrel
