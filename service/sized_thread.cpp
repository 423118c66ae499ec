/*
 * Starts a function on a POSIX thread with a chosen stack size and tracks whether it still has to
 * be joined. start() hands the function over through a heap pointer, which run_body takes back and
 * frees when the function ends. A joinable thread is joined once, by join() or by the destructor;
 * for a detached one the handle is dropped.
 */
#include "service/sized_thread.h"

#include <pthread.h>

#include <climits>
#include <memory>
#include <system_error>
#include <utility>

namespace drisk {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(unsigned long));

void* run_body(void* arg) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

pthread_t start(std::size_t stack_bytes, std::function<void()> body, bool detached) {
    pthread_attr_t attr;
    if (const int err = ::pthread_attr_init(&attr); err != 0) throw std::system_error(err, std::generic_category());
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    int err = ::pthread_attr_setstacksize(&attr, stack_bytes < least ? least : stack_bytes);
    if (err == 0 && detached) err = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread{};
    // The new thread may run and free the function before pthread_create returns, so after a
    // success nothing here may touch it. On failure `owned` still frees it.
    if (err == 0) err = ::pthread_create(&thread, &attr, run_body, owned.get());
    ::pthread_attr_destroy(&attr);
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_create");
    owned.release();  // the thread owns it now
    return thread;
}

}  // namespace

SizedThread::SizedThread(std::size_t stack_bytes, std::function<void()> body)
    : handle_(start(stack_bytes, std::move(body), false)), joinable_(true) {}

SizedThread::~SizedThread() { join(); }

// The source gives up its claim, so its destructor does not join the same thread again.
SizedThread::SizedThread(SizedThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

void SizedThread::join() {
    if (!joinable_) return;
    ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
    joinable_ = false;
}

void SizedThread::detached(std::size_t stack_bytes, std::function<void()> body) {
    start(stack_bytes, std::move(body), true);
}

}  // namespace drisk
