// Compiles the allowlists into the BPF programs of filter_programs.h, once, when vesker
// is built: libseccomp's program for each, written as C++ into the file the first
// argument names. Fails when a rule is refused, or when a placeholder stands anywhere
// but in a comparison for equality, where a run patches it.
#include "filter_programs.h"
#include "filter_rules.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

struct Made {
    const char *name;
    std::vector<sock_filter> code;
};

// The filter's program as libseccomp exports it; empty when it cannot be made.
std::vector<sock_filter> program_of(FilterBuild *build) {
    std::vector<sock_filter> code;
    int fd = memfd_create("filter", 0);
    if (build->ok && fd >= 0 && seccomp_export_bpf(build->filter, fd) == 0) {
        off_t size = lseek(fd, 0, SEEK_END);
        if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0) {
            code.resize(static_cast<size_t>(size) / sizeof(sock_filter));
            if (pread(fd, code.data(), static_cast<size_t>(size), 0) != size) {
                code.clear();
            }
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    seccomp_release(build->filter);
    return code;
}

// True when each slot stands in the program, and only as the constant of a comparison
// for equality.
bool slots_patchable(const std::vector<sock_filter> &code, std::initializer_list<uint32_t> slots) {
    const uint32_t all[] = {slot_run_pid, slot_worker_channel, slot_worker_picture,
                            slot_worker_pixels};
    for (const sock_filter &step : code) {
        for (uint32_t slot : all) {
            if (step.k == slot && step.code != (BPF_JMP | BPF_JEQ | BPF_K)) {
                return false;
            }
        }
    }
    for (uint32_t slot : slots) {
        bool found = false;
        for (const sock_filter &step : code) {
            found = found || step.k == slot;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_filters output.cpp\n");
        return 2;
    }
    std::vector<Made> made;
    FilterBuild run = start_filter(SCMP_ACT_ERRNO(EPERM));
    add_run_rules(&run);
    made.push_back({"run_program", program_of(&run)});
    bool ok = slots_patchable(made.back().code, {slot_run_pid});
    for (bool opening : {false, true}) {
        FilterBuild worker = start_filter(SCMP_ACT_KILL_PROCESS);
        add_worker_rules(&worker, opening);
        made.push_back(
            {opening ? "worker_program_opening" : "worker_program", program_of(&worker)});
        ok = ok && slots_patchable(made.back().code,
                                   {slot_worker_channel, slot_worker_picture, slot_worker_pixels});
    }
    for (const Made &m : made) {
        ok = ok && !m.code.empty() && m.code.size() <= filter_program_most;
    }
    if (!ok) {
        fprintf(stderr, "make_filters: a program could not be made\n");
        return 1;
    }
    FILE *out = fopen(argv[1], "w");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    fprintf(out, "// Made by make_filters when vesker was built; not to be edited.\n"
                 "#include \"filter_programs.h\"\n");
    for (const Made &m : made) {
        fprintf(out, "\nstatic const sock_filter %s_code[] = {\n", m.name);
        for (const sock_filter &step : m.code) {
            fprintf(out, "    {0x%04x, %u, %u, 0x%08x},\n", step.code, step.jt, step.jf, step.k);
        }
        fprintf(out, "};\nconst FilterProgram %s = {%s_code, %zu};\n", m.name, m.name,
                m.code.size());
    }
    return fclose(out) == 0 ? 0 : 1;
}
