#include "crew.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

struct CrewRun {
    CrewTask task;
    void *context;
    uint32_t items;
    std::atomic<uint32_t> next{0}; // the next item to take
};

struct Crew {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER; // a run has begun
    pthread_cond_t idle = PTHREAD_COND_INITIALIZER; // the last helper has left a run
    CrewRun *current = nullptr;                     // the run helpers may join, under lock
    std::atomic<uint64_t> generation{0};            // runs begun, bumped under lock
    std::atomic<unsigned> busy{0};                  // helpers inside a run
    std::atomic<unsigned> up{0};                    // helpers past their own start
    CrewRun run;                                    // the one run begun, until it is ended
    bool shared = false;                            // the run begun was offered to the helpers
    unsigned helpers = 0;
    unsigned size = 0; // counted at first use
    bool warmed = false;
};

Crew crew;

// A helper's stack: the tasks keep their buffers on the heap. The helpers stay for the
// process, so their stacks count against its address space all along.
const size_t helper_stack_bytes = size_t{1} << 20;

void take_items(CrewRun *run, unsigned thread_index) {
    for (uint32_t item = run->next.fetch_add(1); item < run->items; item = run->next.fetch_add(1)) {
        run->task(run->context, item, thread_index);
    }
}

void *helper(void *context) {
    unsigned thread_index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(context));
    uint64_t seen = 0;
    crew.up.fetch_add(1, std::memory_order_release);
    // A helper sleeps between runs: one that polled instead would slow the thread beside
    // it where the two share a core (measured here: no run came sooner).
    for (;;) {
        pthread_mutex_lock(&crew.lock);
        while (crew.generation.load(std::memory_order_relaxed) == seen) {
            pthread_cond_wait(&crew.wake, &crew.lock);
        }
        seen = crew.generation.load(std::memory_order_relaxed);
        CrewRun *run = crew.current; // null when that run has ended already
        if (run != nullptr) {
            crew.busy.fetch_add(1, std::memory_order_relaxed);
        }
        pthread_mutex_unlock(&crew.lock);
        if (run == nullptr) {
            continue;
        }
        take_items(run, thread_index);
        pthread_mutex_lock(&crew.lock);
        if (crew.busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            pthread_cond_signal(&crew.idle);
        }
        pthread_mutex_unlock(&crew.lock);
    }
    return nullptr;
}

} // namespace

unsigned machine_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1u : static_cast<unsigned>(online);
}

unsigned crew_size() {
    if (crew.size == 0) {
        unsigned threads = machine_threads();
        crew.size = threads < crew_max_threads ? threads : crew_max_threads;
    }
    return crew.size;
}

void crew_warm() {
    if (crew.warmed) {
        return;
    }
    crew.warmed = true;
    // Signals go to the thread that runs the tool, never to a helper.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attributes;
    bool detached = pthread_attr_init(&attributes) == 0 &&
                    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                    pthread_attr_setstacksize(&attributes, helper_stack_bytes) == 0;
    for (unsigned thread_index = 1; detached && thread_index < crew_size(); thread_index++) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, helper,
                           reinterpret_cast<void *>(uintptr_t{thread_index})) != 0) {
            break; // fewer helpers: the caller takes what they would have
        }
        crew.helpers++;
    }
    if (detached) {
        pthread_attr_destroy(&attributes);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void crew_settle() {
    while (crew.up.load(std::memory_order_acquire) < crew.helpers) {
        sched_yield();
    }
}

namespace {

// A copy made by fork has no helper: it starts its own when it first needs them. The
// helpers copied from are past their start and asleep, holding no lock.
void crew_forget_helpers() {
    crew.lock = PTHREAD_MUTEX_INITIALIZER;
    crew.wake = PTHREAD_COND_INITIALIZER;
    crew.idle = PTHREAD_COND_INITIALIZER;
    crew.current = nullptr;
    crew.busy.store(0);
    crew.up.store(0);
    crew.shared = false;
    crew.helpers = 0;
    crew.warmed = false;
}

[[maybe_unused]] const bool fork_handled =
    pthread_atfork(crew_settle, nullptr, crew_forget_helpers) == 0;

} // namespace

void crew_begin(uint32_t items, CrewTask task, void *context) {
    crew_warm();
    CrewRun *run = &crew.run;
    run->task = task;
    run->context = context;
    run->items = items;
    run->next.store(0, std::memory_order_relaxed);
    crew.shared = crew.helpers > 0 && items > 1;
    if (crew.shared) {
        pthread_mutex_lock(&crew.lock);
        crew.current = run;
        crew.generation.fetch_add(1, std::memory_order_release);
        pthread_cond_broadcast(&crew.wake);
        pthread_mutex_unlock(&crew.lock);
    }
}

void crew_end() {
    take_items(&crew.run, 0);
    if (!crew.shared) {
        return;
    }
    crew.shared = false;
    // No helper joins from here on; those inside finish their last items.
    pthread_mutex_lock(&crew.lock);
    crew.current = nullptr;
    while (crew.busy.load(std::memory_order_acquire) > 0) {
        pthread_cond_wait(&crew.idle, &crew.lock);
    }
    pthread_mutex_unlock(&crew.lock);
}

void crew_run(uint32_t items, CrewTask task, void *context) {
    crew_begin(items, task, context);
    crew_end();
}
