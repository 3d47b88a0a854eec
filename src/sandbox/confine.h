// The whole run's confinement, once it knows what it will touch.
#pragma once

#include <cstdint>

// Confines the process and everything it starts afterwards: called once the inputs are
// open and before the first byte of a picture is read, with no thread running. With
// Landlock, no file may be opened, made, listed or removed anywhere but the making,
// writing and removing of regular files beneath output_folder (every right the kernel's
// ABI knows is handled; TCP, abstract sockets and signals outside the run too, where the
// ABI has them). With seccomp, starting programs, sockets, tracing, reading or writing
// other processes' memory, io_uring, bpf, keys, mounts, namespaces and personality fail
// with EPERM. What the kernel lacks is left out, silently.
void confine_run(const char *output_folder);

// Landlock for a process that may touch no file at all: every right the kernel's ABI
// knows is handled and none is granted (TCP, abstract sockets and signals outside the
// process too, where the ABI has them). Nothing where the kernel has no Landlock.
void forbid_every_file();

// Drops every capability but those in keep (bit n: capability n) from the bounding,
// ambient, inheritable, permitted and effective sets. Where the process has none to
// drop, the calls fail and change nothing.
void drop_capabilities_but(uint64_t keep);

// Set by main: the operations confine the run once their inputs are open (tests and fuzz
// targets that run the operations in their own process leave it off).
extern bool run_confined;

// Tests only: called in the confined process before any picture byte is read.
extern void (*confined_hook)();
