#pragma once
// What every other thread must know about an event loop before it hands the
// loop anything: whether the loop still exists.
//
// An io_context can be destroyed while work it started still runs on the
// blocking pool, and while tasks of its own sit parked in a waiter that only
// such work would complete. Posting to the loop then touches freed memory, and
// the parked tasks (with everything their frames hold) are never freed. The
// loop's `LoopLife` is shared by the loop and everyone who may post to it; when
// the loop shuts down it first lets running blocking work finish (briefly),
// then closes, and from then on a late completion finds it closed instead.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/strand_executor_service.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace drevon_connector_core::runtime::detail {

namespace asio = boost::asio;

class Waiter;

// How long a loop that is going away waits for blocking work it started, so the
// work's captures are released on the loop's thread rather than on the pool's.
inline constexpr std::chrono::seconds BLOCKING_DRAIN_LIMIT{2};

class LoopLife {
public:
    // Runs `op` on the loop (or destroys it with the loop). False when the loop
    // is already closed: `op` then ends here, on the caller's thread.
    template <class Op>
    bool post(Op op) {
        std::lock_guard lock(mutex);
        if (!open) return false;
        asio::post(executor_, std::move(op));
        return true;
    }

    // Any executor of the loop, for `post`; kept only while the loop is open,
    // since a strand must not outlive its loop's services.
    void remember(const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex);
        if (open && !executor_) executor_ = asio::prefer(executor, asio::execution::outstanding_work.untracked);
    }

    // Blocking work started from this loop, counted so shutdown can wait for it.
    void blocking_started() {
        std::lock_guard lock(mutex);
        ++blocking_jobs_;
    }
    void blocking_finished() {
        std::lock_guard lock(mutex);
        if (--blocking_jobs_ == 0) drained_.notify_all();
    }

    // For the loop's shutdown: waits a little for blocking work started from the
    // loop, then answers with `mutex` held so the caller can close.
    std::unique_lock<std::mutex> drain() {
        std::unique_lock lock(mutex);
        drained_.wait_for(lock, BLOCKING_DRAIN_LIMIT, [this] { return blocking_jobs_ == 0; });
        executor_ = {};
        return lock;
    }

    std::mutex mutex;
    bool open = true;                    // guarded by mutex
    std::unordered_set<Waiter*> parked;  // guarded by mutex; a parked waiter is kept alive by its task

private:
    asio::any_io_executor executor_;
    int blocking_jobs_ = 0;
    std::condition_variable drained_;
};

// Creates the loop's LoopLife on first use and closes it when the loop shuts
// down. Services shut down newest first; the strand service is made before this
// one, so while the life is open a post to the loop's queue or to one of its
// strands reaches a live service (and is run, or destroyed with the loop).
class LoopLifeService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit LoopLifeService(asio::execution_context& context)
        : service(context), life_(std::make_shared<LoopLife>()) {
        asio::use_service<asio::detail::strand_executor_service>(context);
    }

    const std::shared_ptr<LoopLife>& life() const { return life_; }

private:
    void shutdown() override;  // defined in task.hpp, where Waiter is complete

    std::shared_ptr<LoopLife> life_;
};

inline std::shared_ptr<LoopLife> life_of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    auto life = asio::use_service<LoopLifeService>(context).life();
    life->remember(executor);
    return life;
}

}  // namespace drevon_connector_core::runtime::detail
