// The helper threads the reader's parallel work runs on: started once and kept for the
// process, so that each run costs no thread's start. A thread that starts on an idle
// processor may begin milliseconds later (an idle virtual processor must be woken
// first), and a decode runs dozens of batches.
//
// The PNG writer keeps threads of its own instead: each makes its coders and its blocks'
// buffers, which a helper must not allocate (see crew_run), and under memory pressure it
// goes on with as many threads as it could start, which a crew started once cannot give.
#pragma once

#include <cstdint>

// The most threads a run uses, the caller counted, and the most any parallel work of
// the tool uses.
constexpr unsigned crew_max_threads = 8;

// Processors this process may run on (a CPU set or affinity mask counts); at least one.
unsigned machine_threads();

// What a run does: one item, on the thread numbered thread_index (0 the caller, 1 up the
// helpers).
using CrewTask = void (*)(void *context, uint32_t item, unsigned thread_index);

// Threads a run can use, the caller counted: the processors this process may run on, up
// to crew_max_threads. At least one.
unsigned crew_size();

// Starts the helpers, where there are none yet, without waiting for them: called ahead
// of the first run, their start overlaps the caller's work.
void crew_warm();

// Returns once every helper started is past its own start, where it may hold the
// allocator's or the sanitizers' locks: then the process can be copied by fork, the
// helpers idle and holding nothing the copy needs.
void crew_settle();

// Runs task for every item in [0, items), each once, on the caller and whichever helpers
// are free; items are taken in order as threads come free. Returns when every item is
// done and no helper still holds the run. The caller alone does them where no helper
// could be started. Tasks should not allocate: each helper's first allocation would give
// it an arena of its own, whose reservation counts against the process's address space.
// Not reentrant: one run at a time, begun by one thread.
void crew_run(uint32_t items, CrewTask task, void *context);

// crew_run in two halves: crew_begin offers the items to the helpers and returns at once;
// crew_end takes what is left on the calling thread and returns when the run is done.
// Between the two the caller may do other work, but must not begin another run.
void crew_begin(uint32_t items, CrewTask task, void *context);
void crew_end();
