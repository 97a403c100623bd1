#include "core/PoolThreadNames.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>

namespace kestova {

std::string threadNameFor(const std::string& label) {
    return label.size() > 15 ? label.substr(label.size() - 15) : label;
}

namespace {

struct Arrivals {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t count = 0;
};

}  // namespace

void namePoolThreads(boost::asio::thread_pool& pool, std::size_t threadCount, const std::string& name) {
    auto arrivals = std::make_shared<Arrivals>();
    for (std::size_t i = 0; i < threadCount; ++i) {
        boost::asio::post(pool, [arrivals, threadCount, name = threadNameFor(name)] {
            pthread_setname_np(pthread_self(), name.c_str());
            std::unique_lock guard(arrivals->lock);
            ++arrivals->count;
            arrivals->changed.notify_all();
            // Bounded: a pool stopped right after it was made never runs the
            // remaining naming tasks, and its join must not wait for them.
            arrivals->changed.wait_for(guard, std::chrono::milliseconds(200),
                                       [&] { return arrivals->count >= threadCount; });
        });
    }
}

}  // namespace kestova
