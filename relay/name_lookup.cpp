#include "name_lookup.hpp"

#include "thread_name.hpp"

#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct DetachedLookup::State {
    std::mutex mutex;
    Done done;
};

namespace {

using Job = std::function<void()>;

// Starting a thread for each lookup costs several times the lookup itself
// (hundreds of microseconds of a connect), so a lookup thread stays for the
// next one once it is done: at most one waits, without a time-out, and wakes
// for nothing else. Each waiting thread takes one lookup, so a lookup that
// hangs holds no other: the next one starts a thread of its own. Nobody waits
// for these threads, so their shared state is never destroyed.
class LookupThreads {
public:
    static LookupThreads& instance() {
        static auto* threads = new LookupThreads;
        return *threads;
    }

    void submit(Job job) {
        std::unique_lock lock(mutex_);
        if (waiting_ > 0) {
            --waiting_;  // taken: a second lookup meanwhile starts a thread
            jobs_.push_back(std::move(job));
            lock.unlock();
            ready_.notify_one();
            return;
        }
        lock.unlock();
        std::thread([this, job = std::move(job)]() mutable { serve(std::move(job)); }).detach();
    }

private:
    void serve(Job job) {
        nameThisThread("name lookup");
        for (;;) {
            job();
            job = nullptr;
            std::unique_lock lock(mutex_);
            if (waiting_ > 0 || !jobs_.empty()) return;  // another thread waits already
            ++waiting_;
            ready_.wait(lock, [this] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;  // each one claimed by a waiting thread
    int waiting_ = 0;       // threads waiting that no lookup has claimed yet
};

}  // namespace

void DetachedLookup::start(std::string host, std::string port, Done done) {
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    LookupThreads::instance().submit([state, host = std::move(host), port = std::move(port)] {
        net::io_context local;
        tcp::resolver resolver(local);
        boost::system::error_code ec;
        auto results = resolver.resolve(host, port, ec);  // synchronous: getaddrinfo on this thread
        std::lock_guard lock(state->mutex);
        if (state->done) state->done(ec, std::move(results));
    });
    state_ = std::move(state);
}

void DetachedLookup::abandon() {
    if (auto state = std::exchange(state_, nullptr)) {
        std::lock_guard lock(state->mutex);
        state->done = nullptr;
    }
}
