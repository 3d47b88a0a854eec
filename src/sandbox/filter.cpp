#include "walls.h"

#include "filter_programs.h"

#include <cerrno>
#include <cstring>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

WallFault wall_fault = FAULT_NONE;
bool worker_filter_lets_open = false;

namespace {

// A placeholder of a program and the process's own number that replaces it.
struct SlotValue {
    uint32_t slot;
    uint32_t value;
};

// Loads the program with each slot replaced by its value. Failed when a slot is missing
// (a program made for other numbers) or the kernel refuses it; absent only where the
// kernel has no filters at all.
WallState load_program(const FilterProgram *program, const SlotValue *values, int count) {
    // A kernel built without filters answers EINVAL; with them, 0 while none is loaded.
    bool present = prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 || errno != EINVAL;
    if (!present) {
        return WALL_ABSENT;
    }
    sock_filter code[filter_program_most];
    if (program->length == 0 || program->length > filter_program_most) {
        return WALL_FAILED;
    }
    memcpy(code, program->code, sizeof code[0] * program->length);
    bool patched = wall_fault != FAULT_SECCOMP_PROGRAM;
    for (int i = 0; i < count; i++) {
        bool found = false;
        for (uint16_t at = 0; at < program->length; at++) {
            if (code[at].code == (BPF_JMP | BPF_JEQ | BPF_K) && code[at].k == values[i].slot) {
                code[at].k = values[i].value;
                found = true;
            }
        }
        patched = patched && found;
    }
    struct sock_fprog loaded = {program->length, code};
    bool up = patched && wall_fault != FAULT_SECCOMP_LOAD &&
              syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &loaded) == 0;
    return up ? WALL_UP : WALL_FAILED;
}

} // namespace

WallState filter_run_calls() {
    const SlotValue values[] = {{slot_run_pid, static_cast<uint32_t>(getpid())}};
    return load_program(&run_program, values, 1);
}

WallState filter_worker_calls(const WorkerDescriptors *places) {
    const SlotValue values[] = {
        {slot_worker_channel, static_cast<uint32_t>(places->channel)},
        {slot_worker_picture, static_cast<uint32_t>(places->picture)},
        {slot_worker_pixels, static_cast<uint32_t>(places->pixels)},
    };
    return load_program(worker_filter_lets_open ? &worker_program_opening : &worker_program, values,
                        3);
}
