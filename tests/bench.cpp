// make bench: encode and decode times beside the image library's own floor, peak memory,
// and the PNG writer beside the library's save, all on two processors.
#include "image.h"
#include "ops.h"
#include "payload.h"
#include "png_writer.h"
#include "support.h"

#include <IL/il.h>
#include <IL/ilu.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An odd count gives median a true middle value; with an even one it would take the upper of the
// two middle values.
const int repeats = 3;
unsigned bench_cpus = 2;

// Seconds on a clock that setting the system time does not move; its zero point is arbitrary, so
// only differences between two calls mean anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Picks from the processors this process is already allowed, so it also works where that set is
// restricted: with 2, 3 and 6 allowed and bench_cpus 2, it keeps 2 and 3. If the set cannot be
// read, the affinity stays as it was.
void pin_cpus() {
    cpu_set_t all, chosen;
    CPU_ZERO(&chosen);
    if (sched_getaffinity(0, sizeof all, &all) != 0) {
        return;
    }
    unsigned taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < bench_cpus; c++) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &chosen);
            taken++;
        }
    }
    sched_setaffinity(0, sizeof chosen, &chosen);
}

struct Measure {
    double seconds;
    double peak_mib; // for floors: the library's save part of the time
};

// Takes a copy, so sorting leaves the caller's order alone. v must not be empty. Of 0.9, 0.7 and
// 0.8 it returns index 1 of the sorted values, 0.8.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One command line: program is run with dir as its working directory, so relative names in args
// are looked up there.
struct Run {
    std::string dir;
    std::vector<std::string> args;
    std::string program = vesker_binary();
};

// The tool runs from a small process started before any input is made, as from a shell:
// a child forked from the benchmark itself would count the benchmark's pages as its own,
// and its time would count the copying of the benchmark's page tables.
int launcher_requests = -1, launcher_replies = -1;

// The memory of a run's processes together (the tool and its picture worker), sampled
// every millisecond until it ends: the largest sum, in KiB.
struct Sampler {
    pid_t pid;
    long peak_kib;
    std::atomic<bool> done;
};

long resident_kib(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    long size = 0, resident = 0;
    bool ok = f != nullptr && fscanf(f, "%ld %ld", &size, &resident) == 2;
    if (f != nullptr) {
        fclose(f);
    }
    return ok ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

void *sample_memory(void *context) {
    Sampler *s = static_cast<Sampler *>(context);
    char path[96];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(s->pid),
             static_cast<int>(s->pid));
    while (!s->done) {
        long sum = resident_kib(s->pid);
        if (FILE *f = fopen(path, "r")) {
            int child = 0;
            while (fscanf(f, "%d", &child) == 1) {
                sum += resident_kib(child);
            }
            fclose(f);
        }
        s->peak_kib = std::max(s->peak_kib, sum);
        usleep(1000);
    }
    return nullptr;
}

void launcher_loop(int requests, int replies) {
    for (;;) {
        uint32_t size = 0;
        if (read(requests, &size, sizeof size) != sizeof size) {
            _exit(0);
        }
        std::string request(size, '\0');
        if (read(requests, &request[0], size) != static_cast<ssize_t>(size)) {
            _exit(1);
        }
        std::vector<std::string> parts;
        for (size_t at = 0; at < request.size();) {
            size_t end = request.find('\0', at);
            parts.push_back(request.substr(at, end - at));
            at = end + 1;
        }
        // The first part says whether the run's memory is sampled: the sampler's thread
        // takes the processors' time from a short run, so timed runs go without it.
        bool sample = parts[0] == "sample";
        parts.erase(parts.begin());
        struct Reply {
            long peak;
            double seconds;
        } reply = {-1, 0};
        // A runner a run, which reaps the tool and then its picture worker, left behind
        // when the tool ends: the peak is the larger of the two.
        pid_t runner = fork();
        if (runner == 0) {
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            double start = now();
            pid_t pid = fork();
            if (pid == 0) {
                int null_fd = open("/dev/null", O_RDWR);
                dup2(null_fd, 0);
                dup2(null_fd, 1);
                if (chdir(parts[1].c_str()) != 0) {
                    _exit(127);
                }
                exec_program(parts[0], std::vector<std::string>(parts.begin() + 2, parts.end()));
            }
            int status = 0;
            struct rusage usage;
            Sampler sampler = {pid, 0, false};
            pthread_t sampling;
            bool sampled =
                sample && pthread_create(&sampling, nullptr, sample_memory, &sampler) == 0;
            if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0) {
                reply.seconds = now() - start;
                while (wait(nullptr) > 0) {
                }
                getrusage(RUSAGE_CHILDREN, &usage);
                reply.peak = usage.ru_maxrss;
            }
            sampler.done = true;
            if (sampled) {
                pthread_join(sampling, nullptr);
                reply.peak = std::max(reply.peak, sampler.peak_kib);
            }
            _exit(write(replies, &reply, sizeof reply) == sizeof reply ? 0 : 1);
        }
        waitpid(runner, nullptr, 0);
    }
}

// Makes one pipe for each direction and leaves the benchmark's ends in the two globals tool_runs
// uses; it must have run before the first tool_runs.
void start_launcher() {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) {
        abort();
    }
    if (fork() == 0) {
        // Had the launcher kept this write end, its own read would never see the end of the pipe
        // and it would outlive the benchmark.
        close(to[1]);
        close(from[0]);
        launcher_loop(to[0], from[1]);
    }
    close(to[0]);
    close(from[1]);
    launcher_requests = to[1];
    launcher_replies = from[0];
}

// One run of the tool through the launcher, its memory sampled or not: its wall time and
// its peak in KiB.
struct RunReply {
    long peak;
    double seconds;
};
RunReply launch_run(const Run &r, bool sample) {
    std::string request = std::string(sample ? "sample" : "time") + '\0' + r.program + '\0' + r.dir;
    for (const std::string &a : r.args) {
        request += '\0' + a;
    }
    request += '\0';
    uint32_t size = static_cast<uint32_t>(request.size());
    RunReply reply = {-1, 0};
    if (write(launcher_requests, &size, sizeof size) != sizeof size ||
        write(launcher_requests, request.data(), size) != static_cast<ssize_t>(size) ||
        read(launcher_replies, &reply, sizeof reply) != sizeof reply || reply.peak < 0) {
        fprintf(stderr, "tool run failed\n");
        exit(1);
    }
    return reply;
}

// The tool's median wall time over the timed runs, and its peak memory: the sampled run's
// and theirs (standard input empty: no password). A run under 50 ms is timed 3 times more.
Measure tool_runs(const Run &r) {
    RunReply sampled = launch_run(r, true);
    double peak = static_cast<double>(sampled.peak) / 1024.0;
    int runs = sampled.seconds < 0.05 ? 3 * repeats : repeats;
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        RunReply timed = launch_run(r, false);
        times.push_back(timed.seconds);
        peak = std::max(peak, static_cast<double>(timed.peak) / 1024.0);
    }
    return {median(times), peak};
}

struct FloorJob {
    std::string load_path;  // timed load
    std::string save_image; // loaded untimed, then saved with the library (timed); may be ""
    std::string save_to;
    uint64_t write_bytes; // one large write of this many bytes (decode floor)
    std::string write_to;
};

void floor_job(void *context, int report_fd) {
    FloorJob *j = static_cast<FloorJob *>(context);
    ilInit();
    iluInit();
    ILuint image;
    ilGenImages(1, &image);
    ilBindImage(image);
    double t = now();
    if (!ilLoadImage(j->load_path.c_str())) {
        _exit(1);
    }
    double total = now() - t;
    double save = 0;
    if (!j->save_image.empty()) {
        if (!ilLoadImage(j->save_image.c_str())) {
            _exit(1);
        }
        ilEnable(IL_FILE_OVERWRITE);
        t = now();
        if (!ilSave(IL_PNG, j->save_to.c_str())) {
            _exit(1);
        }
        save = now() - t;
        total += save;
    }
    if (j->write_bytes > 0) {
        std::vector<uint8_t> bytes(j->write_bytes, 0x5A);
        t = now();
        int fd = open(j->write_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            fsync(fd) != 0 || close(fd) != 0) {
            _exit(1);
        }
        total += now() - t;
    }
    double report[2] = {total, save};
    if (write(report_fd, report, sizeof report) != sizeof report) {
        _exit(1);
    }
}

// Runs job in a child of its own, which writes size bytes of report on the descriptor it
// is handed; false when it fails or writes fewer.
bool child_report(void (*job)(void *context, int report_fd), void *context, void *report,
                  size_t size) {
    int p[2];
    if (pipe(p) != 0) {
        abort();
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        job(context, p[1]);
        _exit(0);
    }
    close(p[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    bool ok = read(p[0], report, size) == static_cast<ssize_t>(size) && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0;
    close(p[0]);
    return ok;
}

// Medians of the floor's whole time and of its save part.
Measure floor_median(FloorJob job) {
    std::vector<double> times, saves;
    for (int i = 0; i < repeats; i++) {
        double t[2] = {0, 0};
        if (!child_report(floor_job, &job, t, sizeof t)) {
            fprintf(stderr, "floor child failed\n");
            exit(1);
        }
        times.push_back(t[0]);
        saves.push_back(t[1]);
    }
    return {median(times), median(saves)};
}

// One line of the results. Sizes are in bytes, times in seconds and peaks in MiB; main turns them
// into ratios and larger units as it prints.
struct Row {
    std::string name;
    double encode, encode_floor, encode_peak;
    double before; // the encode of the tool VESKER_BENCH_BEFORE names, 0 without it
    double decode, decode_floor, decode_peak;
    double library_save, library_size, own_size;
    uint64_t rgb_bytes;
    double writer_seconds, pixels; // the writer on one thread, and the picture's pixels
    const char *compressor;
};

Row bench_case(const std::string &dir, const std::string &name, const std::string &carrier,
               uint64_t file_bytes) {
    Row row;
    row.name = name;
    std::string secret = dir + "/secret.bin";
    Bytes file(file_bytes);
    uint32_t state = 99;
    for (uint8_t &b : file) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    write_file(secret, file);
    std::string stem = carrier.substr(0, carrier.rfind('.'));
    std::string encoded = stem + ".vesker.png";

    Run encode = {dir, {"secret.bin", carrier.substr(dir.size() + 1)}};
    row.before = 0;
    if (const char *before = getenv("VESKER_BENCH_BEFORE")) {
        Run earlier = encode;
        earlier.program = before;
        row.before = tool_runs(earlier).seconds;
    }
    Measure encode_run = tool_runs(encode);
    row.encode = encode_run.seconds;
    row.encode_peak = encode_run.peak_mib;
    Measure floor = floor_median({carrier, encoded, dir + "/library.png", 0, ""});
    row.encode_floor = floor.seconds;
    row.library_save = floor.peak_mib; // the save part of the floor
    struct stat info;
    stat((dir + "/library.png").c_str(), &info);
    row.library_size = static_cast<double>(info.st_size);
    stat(encoded.c_str(), &info);
    row.own_size = static_cast<double>(info.st_size);

    std::string out = dir + "/out";
    mkdir(out.c_str(), 0755);
    Run decode = {out, {encoded}};
    Measure decode_run = tool_runs(decode);
    row.decode = decode_run.seconds;
    row.decode_peak = decode_run.peak_mib;
    row.decode_floor = floor_median({encoded, "", "", file_bytes, out + "/floor.bin"}).seconds;
    if (read_file(out + "/secret.bin") != file) {
        fprintf(stderr, "%s: decoded file differs\n", name.c_str());
        exit(1);
    }

    Rgb pixels;
    read_png_with_libpng(encoded, &pixels);
    row.rgb_bytes = pixels.pixels.size();
    // The writer alone on one thread, on the encoded picture: the best of the runs.
    PngCompressor chosen = PNG_FAST;
    PngWriterOptions options = {1};
    row.writer_seconds = 1e9;
    for (int i = 0; i < repeats; i++) {
        FILE *sink = fopen("/dev/null", "wb");
        double t = now();
        write_png_rgb8_with(sink, pixels.pixels.data(), pixels.width, pixels.height, &options,
                            &chosen);
        row.writer_seconds = std::min(row.writer_seconds, now() - t);
        fclose(sink);
    }
    row.pixels = static_cast<double>(pixels.width) * pixels.height;
    row.compressor = chosen == PNG_DENSE ? "fast+dense" : "fast";
    return row;
}

// Where an encode's time goes, in one process of its own: the stream as encoding runs it
// (its steps overlap the worker's work), and the whole-picture sequence it replaced: load
// the carrier whole, grow it with the library, embed, write it whole.
struct Steps {
    double wall, read, resample, embed, write, filter, code;
};

struct StepJob {
    std::string dir, carrier, secret, out;
    uint64_t file_bytes;
    bool whole; // the sequence it replaced
};

void step_job(void *context, int report_fd) {
    StepJob *j = static_cast<StepJob *>(context);
    if (chdir(j->dir.c_str()) != 0) {
        _exit(1);
    }
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    Steps steps = {};
    double start = now();
    if (!j->whole) {
        StreamSteps stream = {};
        stream_steps = &stream;
        encode_file(j->secret.c_str(), j->carrier.c_str(), nullptr, j->out.c_str());
        steps = {now() - start, stream.read,   stream.resample, stream.fill,
                 stream.write,  stream.filter, stream.code};
    } else {
        Bytes file = read_file(j->secret);
        ILuint handle = open_image(j->carrier.c_str());
        steps.read = now() - start;
        double t = now();
        uint64_t name_length = j->secret.size();
        fit_carrier(8 + name_length + file.size(), j->secret.c_str());
        steps.resample = now() - t;
        t = now();
        uint32_t lengths[2] = {static_cast<uint32_t>(file.size()),
                               static_cast<uint32_t>(name_length)};
        PixelCursor cursor = picture_cursor();
        embed_from_memory(reinterpret_cast<const uint8_t *>(lengths), 8, &cursor, nullptr, 0);
        embed_from_memory(reinterpret_cast<const uint8_t *>(j->secret.data()),
                          static_cast<uint32_t>(name_length), &cursor, nullptr, 0);
        embed_from_memory(file.data(), static_cast<uint32_t>(file.size()), &cursor, nullptr, 0);
        steps.embed = now() - t;
        t = now();
        PngWriterTimes times = {};
        PngWriterOptions options = {0, &times};
        FILE *out = fopen(j->out.c_str(), "wb");
        write_png_rgb8_with(out, ilGetData(), static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH)),
                            static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT)), &options,
                            nullptr);
        fsync(fileno(out));
        fclose(out);
        ilDeleteImages(1, &handle);
        steps.write = now() - t;
        steps.filter = times.filter;
        steps.code = times.code;
        steps.wall = now() - start;
    }
    if (write(report_fd, &steps, sizeof steps) != sizeof steps) {
        _exit(1);
    }
}

// The steps of the run with the median wall time.
Steps steps_median(StepJob job) {
    std::vector<Steps> runs;
    for (int i = 0; i < repeats; i++) {
        Steps steps = {};
        if (!child_report(step_job, &job, &steps, sizeof steps)) {
            fprintf(stderr, "step child failed\n");
            exit(1);
        }
        runs.push_back(steps);
    }
    std::sort(runs.begin(), runs.end(),
              [](const Steps &a, const Steps &b) { return a.wall < b.wall; });
    return runs[runs.size() / 2];
}

void print_steps(const std::string &dir, const std::string &name, const std::string &carrier,
                 uint64_t file_bytes) {
    Bytes file(file_bytes, 0x3C);
    write_file(dir + "/steps.bin", file);
    StepJob job = {dir, carrier, "steps.bin", dir + "/steps.png", file_bytes, false};
    for (bool whole : {true, false}) {
        job.whole = whole;
        Steps s = steps_median(job);
        printf("%-30s | %-6s | %6.3f | %6.3f %8.3f %6.3f %6.3f | %6.3f %6.3f\n",
               whole ? name.c_str() : "", whole ? "whole" : "stream", s.wall, s.read, s.resample,
               s.embed, s.write, s.filter, s.code);
    }
}

} // namespace

int main() {
    pin_cpus(); // every run below inherits the two processors
    start_launcher();
    std::string dir = make_temp_dir();
    printf("preparing inputs in %s ...\n", dir.c_str());
    fflush(stdout);
    Rgb photo = photo_rgb(4000, 3000);
    write_fixture(dir + "/photo.png", Fixture::png_rgb, photo);
    write_fixture(dir + "/photo.bmp", Fixture::bmp24_bottom_up, photo);
    write_fixture(dir + "/photo.jpg", Fixture::jpeg, photo);
    write_fixture(dir + "/smooth.png", Fixture::png_rgb, smooth_rgb(4000, 3000));
    write_fixture(dir + "/gradient.png", Fixture::png_rgb, gradient_rgb(4000, 3000));
    // A photograph of smooth ribbons on a gradient, from Debian's ukui-wallpapers.
    const char *ribbons = "/usr/share/backgrounds/rhythm.jpg";
    bool have_ribbons = access(ribbons, R_OK) == 0;
    if (have_ribbons) {
        write_file(dir + "/ribbons.jpg", read_file(ribbons));
    }
    Rgb noisy = photo_rgb(3000, 2000);
    for (Fixture form : {Fixture::png_rgb, Fixture::ppm, Fixture::bmp24_bottom_up}) {
        write_fixture(dir + "/noisy" + fixture_extension(form), form, noisy);
    }
    write_fixture(dir + "/smooth.jpg", Fixture::jpeg, smooth_rgb(3000, 2000));
    Rgb dot;
    dot.width = dot.height = 1;
    dot.pixels = {120, 140, 160};
    write_fixture(dir + "/dot.png", Fixture::png_rgb, dot);
    photo.pixels.clear();
    noisy.pixels.clear();

    std::vector<Row> rows;
    rows.push_back(bench_case(dir, "noisy 3000x2000 PNG, 10 KiB", dir + "/noisy.png", 10u << 10));
    rows.push_back(bench_case(dir, "noisy 3000x2000 PPM, 10 KiB", dir + "/noisy.ppm", 10u << 10));
    rows.push_back(bench_case(dir, "noisy 3000x2000 BMP, 10 KiB", dir + "/noisy.bmp", 10u << 10));
    rows.push_back(
        bench_case(dir, "photo 4000x3000 JPEG, 100 KiB", dir + "/photo.jpg", 100u << 10));
    rows.push_back(
        bench_case(dir, "smooth 3000x2000 JPEG, 10 KiB", dir + "/smooth.jpg", 10u << 10));
    rows.push_back(bench_case(dir, "photo 4000x3000 PNG, 1 MiB", dir + "/photo.png", 1u << 20));
    rows.push_back(bench_case(dir, "photo 4000x3000 BMP, 1 MiB", dir + "/photo.bmp", 1u << 20));
    rows.push_back(bench_case(dir, "smooth 4000x3000 PNG, 1 MiB", dir + "/smooth.png", 1u << 20));
    rows.push_back(bench_case(dir, "1x1 grown, 32 MiB", dir + "/dot.png", 32u << 20));
    rows.push_back(
        bench_case(dir, "gradient 4000x3000 PNG, 1 MiB", dir + "/gradient.png", 1u << 20));
    if (have_ribbons) {
        rows.push_back(
            bench_case(dir, "ribbons 3840x2400 JPEG, 1 MiB", dir + "/ribbons.jpg", 1u << 20));
    }

    printf("\n%u processors for each run; medians of %d timed runs (%d under 50 ms), a run more "
           "for the peak; times in seconds\n\n",
           bench_cpus, repeats, 3 * repeats);
    printf("%-30s | %7s %7s %6s %8s %9s | %7s %7s %6s %8s | %8s %9s %9s %6s | %8s %s\n", "case",
           "encode", "floor", "ratio", "peak MiB", "bound MiB", "decode", "floor", "ratio",
           "peak MiB", "lib save", "lib MB", "own MB", "size", "MP/s", "coder");
    for (const Row &r : rows) {
        double bound = static_cast<double>(r.rgb_bytes) / 1048576.0 + 64;
        printf("%-30s | %7.3f %7.3f %6.2f %8.0f %9.0f | %7.3f %7.3f %6.2f %8.0f | %8.3f %9.2f "
               "%9.2f %6.3f | %8.0f %s\n",
               r.name.c_str(), r.encode, r.encode_floor, r.encode / r.encode_floor, r.encode_peak,
               bound, r.decode, r.decode_floor, r.decode / r.decode_floor, r.decode_peak,
               r.library_save, r.library_size / 1e6, r.own_size / 1e6, r.own_size / r.library_size,
               r.pixels / r.writer_seconds / 1e6, r.compressor);
    }
    if (getenv("VESKER_BENCH_BEFORE") != nullptr) {
        printf("\n%-30s | %7s %6s | %7s %6s\n", "encode beside", "before", "ratio", "now", "ratio");
        for (const Row &r : rows) {
            printf("%-30s | %7.3f %6.2f | %7.3f %6.2f\n", r.name.c_str(), r.before,
                   r.before / r.encode_floor, r.encode, r.encode / r.encode_floor);
        }
    }
    printf(
        "\nwhere an encode's time goes, in seconds: the picture whole as before, and the stream\n"
        "(its read is the wait for the worker's rows; filter and code are processor time,\n"
        "summed over the writer's threads, within write)\n\n");
    printf("%-30s | %-6s | %6s | %6s %8s %6s %6s | %6s %6s\n", "case", "road", "wall", "read",
           "resample", "embed", "write", "filter", "code");
    print_steps(dir, "photo 4000x3000 PNG, 1 MiB", dir + "/photo.png", 1u << 20);
    print_steps(dir, "smooth 4000x3000 PNG, 1 MiB", dir + "/smooth.png", 1u << 20);
    print_steps(dir, "1x1 grown, 32 MiB", dir + "/dot.png", 32u << 20);
    print_steps(dir, "photo 4000x3000 JPEG, 100 KiB", dir + "/photo.jpg", 100u << 10);
    if (have_ribbons) {
        print_steps(dir, "ribbons 3840x2400 JPEG, 1 MiB", dir + "/ribbons.jpg", 1u << 20);
    }
    printf("\nfloor: the library's load of the carrier plus its PNG save of the finished image "
           "(encode),\nthe library's load of the encoded PNG plus one large write of the file "
           "(decode).\nbound: the encoded picture's pixels plus 64 MiB. MP/s: the writer alone "
           "on one thread,\nmegapixels a second; size: the encoded PNG against the library's "
           "save of it.\n");
    if (getenv("VESKER_BENCH_KEEP") != nullptr) {
        printf("inputs and encoded pictures kept in %s\n", dir.c_str()); // for profiling
    } else {
        remove_tree(dir);
    }
    return 0;
}
