#pragma once
// Waiting for something another thread or process does, without a fixed sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace qnz_test {

/// Polls predicate until it holds; false when it still did not after
/// timeout_seconds (a generous limit: it only ends a test that would hang).
inline bool eventually(const std::function<bool()> &predicate, int timeout_seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace qnz_test
