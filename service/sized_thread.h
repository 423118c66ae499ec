#pragma once
// Threads with a stack of a chosen size. std::thread takes the process's
// default (8 MiB on most systems): address space that hundreds of
// connection threads reserve and never use.
#include <cstddef>
#include <functional>

namespace drisk {

class SizedThread {
public:
    // Starts `body` on a new thread whose stack holds `stack_bytes` (rounded
    // up to the system's minimum). Throws std::system_error when the system
    // refuses the thread.
    SizedThread(std::size_t stack_bytes, std::function<void()> body);
    ~SizedThread();  // joins a thread not yet joined
    SizedThread(SizedThread&& other) noexcept;
    SizedThread& operator=(SizedThread&&) = delete;
    SizedThread(const SizedThread&) = delete;
    SizedThread& operator=(const SizedThread&) = delete;

    void join();

    // The same, for a thread that nobody joins: it ends on its own.
    static void detached(std::size_t stack_bytes, std::function<void()> body);

private:
    unsigned long handle_ = 0;  // pthread_t
    bool joinable_ = false;
};

}  // namespace drisk
