// Running the tool and other programs, and catching the fatal road in-process.
#include "support.h"

#include "command_line.h"
#include "console.h"
#include "ending.h"
#include "ops.h"
#include "output_file.h"

#include <IL/il.h>
#include <IL/ilu.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <png.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

// Runs programs in forked children and, in-process, catches the tool's fatal exit. run_program
// does a whole run: it feeds and empties the child's standard streams in a poll loop, then lets
// finish_vesker collect the status and peak memory. start_vesker stops right after the fork, so
// its caller passes the returned pid to finish_vesker later. Both kinds of child go through
// apply_limits and then exec_program. catches_fatal needs no child: it hooks fatal_intercept and
// comes back through a longjmp.
std::string vesker_binary() {
    return VESKER_BINARY;
}

void exec_program(const std::string &program, const std::vector<std::string> &args) {
    // argv borrows the characters of program and args, so both must stay alive until execv. The
    // program path itself becomes argv[0], and the null pointer ends the list.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips exit handlers and the stdio buffers copied from
    // the test process, which would otherwise be written a second time.
    _exit(127);
}

// Appends what the pipe holds; marks it closed at its end.
static void drain(int fd, std::string *into, bool *open) {
    char buffer[65536];
    // One read per call, so a caller that polls several pipes gets back to the others. A read
    // error counts as the end too, which keeps the callers' loops finite.
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
        *open = false;
    } else {
        into->append(buffer, static_cast<size_t>(got));
    }
}

// In the child, before exec: the limits and dispositions the caller asked for.
static void apply_limits(const ChildLimits &limits) {
    if (limits.file_size != 0) {
        // An ignored signal stays ignored across execv, so a write past the limit then fails with
        // an error instead of killing the program.
        signal(SIGXFSZ, limits.file_size_signal ? SIG_DFL : SIG_IGN);
        struct rlimit r = {limits.file_size, limits.file_size};
        setrlimit(RLIMIT_FSIZE, &r);
    }
    if (limits.address_space != 0) {
        struct rlimit r = {limits.address_space, limits.address_space};
        setrlimit(RLIMIT_AS, &r);
    }
    if (limits.core_unlimited) {
        struct rlimit r;
        getrlimit(RLIMIT_CORE, &r);
        // Only the soft limit moves, up to the hard one, which needs no privilege.
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_CORE, &r);
    }
    signal(SIGPIPE, SIG_DFL); // the test process ignores it for its own pipes
    // Comes after the SIGPIPE reset, so a list that names SIGPIPE still gets it ignored.
    for (int sig : limits.ignored_signals) {
        signal(sig, SIG_IGN);
    }
    if (limits.alarm_seconds != 0) {
        // A pending alarm survives execv and so counts against the program itself.
        alarm(limits.alarm_seconds);
    }
}

// Reads both pipes until they close while feeding input.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &input, const std::string &cwd, const ChildLimits &limits) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        abort();
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must drop its copy of in_pipe[1] above all: while it held a write end, its own
        // standard input would never reach the end.
        for (int fd :
             {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        apply_limits(limits);
        exec_program(program, args);
    }
    // While the parent still held the write ends of the output pipes, they would never report
    // their end and the loop below would not finish.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A program may exit without reading all its input. With the signal ignored, the write to it
    // returns an error instead of ending the test process; the setting stays in force after this
    // call.
    signal(SIGPIPE, SIG_IGN);
    RunResult result;
    size_t fed = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    // The two outputs decide when the loop ends, not the input, which may be left partly unread.
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        // Closed pipes leave the array, so slots move: with standard output closed and input left,
        // standard error is slot 0 and input slot 1. An index of -1 means not polled this round.
        int out_index = -1, err_index = -1, in_index = -1;
        if (out_open) {
            out_index = n;
            fds[n++] = {out_pipe[0], POLLIN, 0};
        }
        if (err_open) {
            err_index = n;
            fds[n++] = {err_pipe[0], POLLIN, 0};
        }
        if (in_fd >= 0) {
            in_index = n;
            fds[n++] = {in_fd, POLLOUT, 0};
        }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Tests for any event, not just POLLIN: a closed pipe can report only a hang-up, and drain
        // must still read it to see the end and clear the flag.
        if (out_index >= 0 && fds[out_index].revents != 0) {
            drain(out_pipe[0], &result.out, &out_open);
        }
        if (err_index >= 0 && fds[err_index].revents != 0) {
            drain(err_pipe[0], &result.err, &err_open);
        }
        if (in_index >= 0 && fds[in_index].revents != 0) {
            ssize_t put = write(in_fd, input.data() + fed, input.size() - fed);
            // A partial write moves fed on and leaves the rest for the next round. A failed write
            // gives up the remaining input; either way, closing the pipe tells the child that its
            // input has ended.
            if (put <= 0 || (fed += static_cast<size_t>(put)) == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) {
        close(in_fd);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    // finish_vesker leaves out and err empty, so only the status and memory are copied over the
    // collected text.
    RunResult waited = finish_vesker(pid);
    result.status = waited.status;
    result.peak_kib = waited.peak_kib;
    return result;
}

// cwd must name a folder here: run_program skips chdir for an empty one, but this child would fail
// it and exit with 127. Standard error is left as the test process has it.
int start_vesker(const std::vector<std::string> &args, const std::string &cwd, int *out_fd,
                 const ChildLimits &limits) {
    int out_pipe[2] = {-1, -1};
    if (out_fd != nullptr && pipe(out_pipe) != 0) {
        abort();
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(open("/dev/null", O_RDONLY), 0);
        dup2(out_fd != nullptr ? out_pipe[1] : open("/dev/null", O_WRONLY), 1);
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        apply_limits(limits);
        exec_program(vesker_binary(), args);
    }
    if (out_fd != nullptr) {
        // Without this the reader of *out_fd would never see the end, even after the tool has
        // exited.
        close(out_pipe[1]);
        *out_fd = out_pipe[0];
    }
    return pid;
}

void run_operation(void *context) {
    const Operation *op = static_cast<const Operation *>(context);
    // Any count but one takes the encoding branch, which reads args[0] and args[1], so at least
    // two must be there.
    if (op->args.size() == 1) {
        decode_image(op->args[0].c_str(), nullptr);
    } else {
        char *output = make_output_path(op->args[1].c_str());
        encode_file(op->args[0].c_str(), op->args[1].c_str(), nullptr, output);
        free(output);
    }
}

std::string run_in_child(const std::string &folder, void (*fn)(void *context, int report_fd),
                         void *context) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return "";
    }
    // Empties the buffer before it is duplicated, so that a flush inside fn cannot print the
    // test's pending text again.
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        if (chdir(folder.c_str()) != 0) {
            // The exit status is not passed on, so the caller sees this failure only as an empty
            // report.
            _exit(3);
        }
        fn(context, pipe_fds[1]);
        _exit(0);
    }
    close(pipe_fds[1]);
    // Reads before waiting: a child with more to report than the pipe holds would block in its
    // write, and waitpid would then never return.
    std::string report = read_until_closed(pipe_fds[0]);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return report;
}

// Returns only when every copy of the write end is closed, including those held by other
// processes.
std::string read_until_closed(int fd) {
    std::string text;
    bool open_still = true;
    while (open_still) {
        drain(fd, &text, &open_still);
    }
    close(fd);
    return text;
}

RunResult finish_vesker(int pid) {
    RunResult result;
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    // Folds both endings into one number: exit status 1 gives 1, death by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kib = usage.ru_maxrss;
    return result;
}

RunResult run_vesker(const std::vector<std::string> &args, const std::string &input,
                     const std::string &cwd) {
    return run_program(vesker_binary(), args, input, cwd);
}

std::string banner() {
    return "vesker  version 0.1  March 8th 2010\nimage steganography tool\n\n"
           "usage:\nencoding: vesker input_file target_image\ndecoding: vesker output_file\n\n"
           "encoded output is saved as target.vesker.png\n"
           "do not save/convert to another format or data will be lost\n\n";
}

namespace {
struct FatalCatch {
    jmp_buf jump;
    std::string message;
    std::string path;
};

void jump_back(void *context, const char *message, const char *path) {
    // message must not be null, while path may be. Both are copied into the record before the jump
    // leaves the frames they came from.
    FatalCatch *c = static_cast<FatalCatch *>(context);
    c->message = message;
    c->path = path != nullptr ? path : "(null)";
    longjmp(c->jump, 1);
}
} // namespace

bool catches_fatal(void (*fn)(void *), void *context, std::string *message, std::string *path) {
    // Static, so what jump_back stores survives the longjmp. All calls share this one record, so
    // they must not nest.
    static FatalCatch c;
    fflush(stdout);
    fatal_intercept = jump_back;
    fatal_intercept_context = &c;
    bool caught = false;
    // setjmp returns 0 at first, which runs fn; the jump makes it return 1, which leads to the
    // other branch. If fn returns normally, message and path stay untouched.
    if (setjmp(c.jump) == 0) {
        fn(context);
    } else {
        caught = true;
        if (message != nullptr) {
            *message = c.message;
        }
        if (path != nullptr) {
            *path = c.path;
        }
    }
    // Done on both ways out, since the jump target is dead once this function returns.
    fatal_intercept = nullptr;
    return caught;
}
