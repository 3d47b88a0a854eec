// Temporary folders, files, random bytes; the ending road as the tool installs it.
#include "support.h"

#include "console.h"
#include "ending.h"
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
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

// Gives the tests their files, folders and byte buffers. make_temp_dir lets mkdtemp fill in the
// X's of a writable, null-ended copy of the pattern, and remove_tree later deletes the whole
// folder. Failed setup, such as a file that cannot be created, aborts the test process, while the
// reading helpers return an empty result. A static initialiser installs the ending handlers before
// any test runs.
std::string make_temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vesker-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        abort();
    }
    return std::string(name.data());
}

// As the tool does at its start: the ending road removes the output file in progress,
// for the code the tests run in their own process.
static const bool ending_handlers_installed = (install_ending_handlers(abandon_output_file), true);

static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    // A nonzero result stops the walk, so the first entry that cannot be removed leaves the rest
    // in place.
    return remove(path);
}

void remove_tree(const std::string &path) {
    // FTW_DEPTH visits a folder after its contents, when it is empty and can be removed. FTW_PHYS
    // removes symbolic links themselves instead of following them.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const Bytes &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        abort();
    }
    if (!bytes.empty()) {
        fwrite(bytes.data(), 1, bytes.size(), f);
    }
    fclose(f);
}

void write_text(const std::string &path, const std::string &text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string &path) {
    Bytes bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        // A file that cannot be opened looks the same as an empty one; file_exists tells them
        // apart.
        return bytes;
    }
    uint8_t buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    fclose(f);
    return bytes;
}

bool file_exists(const std::string &path) {
    struct stat info;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

Guarded guarded_bytes(size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages and adds one for the guard. With 4096-byte pages, size 5000 takes 2
    // pages plus the guard, 12288 bytes; the guard starts at 8192 and data at 3192.
    size_t pages = (size + page - 1) / page;
    size_t map_size = (pages + 1) * page;
    void *map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        abort();
    }
    uint8_t *guard = static_cast<uint8_t *>(map) + pages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
        abort();
    }
    // data is pushed up against the guard, so it is generally not aligned. For size 0 it points at
    // the guard itself.
    return {guard - size, size, map, map_size};
}

void free_guarded(Guarded *g) {
    // Unmaps from map, not data, which usually lies inside the mapping.
    munmap(g->map, g->map_size);
    *g = Guarded();
}

Bytes random_bytes(size_t size, uint32_t seed) {
    Bytes b(size);
    for (uint8_t &v : b) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        v = static_cast<uint8_t>(seed >> 24);
    }
    return b;
}

Bytes zlib_deflate(const Bytes &raw, int level, int window_bits, int mem_level, int strategy,
                   int flush) {
    z_stream z = {};
    deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, strategy);
    // The room must cover the whole result, as deflate is called just once below.
    Bytes out(deflateBound(&z, raw.size()) + 64); // a sync flush's marker past the bound
    z.next_in = const_cast<uint8_t *>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bool has_temporary_file(const std::string &folder) {
    for (const std::string &name : list_dir(folder)) {
        // Searching backwards from position 0 can match only at the start of the name.
        if (name.rfind(".vesker-", 0) == 0) {
            return true;
        }
    }
    return false;
}

bool ends_with(const std::string &text, const std::string &tail) {
    // The length test comes first, so the subtraction cannot wrap when tail is longer than text.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
