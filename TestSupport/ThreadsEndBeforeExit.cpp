// Part of every test program (ferro_add_test adds it). Qt's threads are detached: QThread::wait()
// returns before the system thread is gone. A thread still ending while the program exits races
// LeakSanitizer's stop-the-world scan, whose tracer then crashes ("Tracer caught signal 11") and
// fails a program whose tests all passed; a busy machine makes that likely. The leak check runs
// from an exit handler installed before any static object, so it runs after this destructor:
// here the program waits for ending threads to be gone.

#include <dirent.h>

#include <chrono>
#include <thread>

namespace {

int threadCount()
{
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 1;
    int count = 0;
    while (const dirent *entry = ::readdir(tasks))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(tasks);
    return count;
}

struct ThreadsEndBeforeExit {
    ~ThreadsEndBeforeExit()
    {
        using Clock = std::chrono::steady_clock;
        // Threads that stay (a library's worker blocked for good) do not end: once the count has
        // not moved for a while, waiting longer would only slow every exit.
        const auto limit = Clock::now() + std::chrono::seconds(10);
        int count = threadCount();
        auto lastChange = Clock::now();
        while (count > 1 && Clock::now() < limit && Clock::now() - lastChange < std::chrono::seconds(2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int now = threadCount();
            if (now != count) {
                count = now;
                lastChange = Clock::now();
            }
        }
    }
} threadsEndBeforeExit;

} // namespace
