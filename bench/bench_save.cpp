// Save benchmark: the time an index takes to save at each compression level,
// and the file it writes.
//
// Each index file given is loaded once and saved again and again, the levels
// taken in turn (0, 1, 6, 9, 0, 1, ...) so that a shared machine's load falls
// on every level alike; the medians are printed: wall seconds, the process's
// CPU seconds (all threads; steadier than wall time on a loaded machine), the
// file size and the record's megabytes per wall second. With --keep, the last
// file of each level (of the last index given) stays in DIR as
// bench_save-L<level>.qvi, for gunzip -t or a load; otherwise they are removed.
//
// Usage: bench_save INDEX... [--levels 0,1,6,9] [--repeat 3] [--out DIR] [--keep]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "file/persistence.h"

namespace {

using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<int> parse_levels(const std::string& text) {
    std::vector<int> levels;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        levels.push_back(std::atoi(text.substr(start, comma - start).c_str()));
        start = comma + 1;
    }
    return levels;
}

struct Figures {
    std::vector<double> wall, cpu;
    uintmax_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    std::vector<int> levels{0, 1, 6, 9};
    int repeat = 3;
    std::filesystem::path out_dir = std::filesystem::temp_directory_path();
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--levels" && i + 1 < argc) {
            levels = parse_levels(argv[++i]);
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--out" && i + 1 < argc) {
            out_dir = argv[++i];
        } else if (arg == "--keep") {
            keep = true;
        } else {
            inputs.emplace_back(arg);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr,
                     "usage: bench_save INDEX... [--levels 0,1,6,9] [--repeat 3] [--out DIR] "
                     "[--keep]\n");
        return 2;
    }
    std::printf("%-28s %5s %10s %10s %12s %8s\n", "index", "level", "wall s", "cpu s", "file bytes",
                "MB/s");
    for (const auto& input : inputs) {
        auto index = quarvo_index::load_index(input);
        if (!index.ok()) {
            std::fprintf(stderr, "%s\n", index.error().c_str());
            return 1;
        }
        const double record_mb =
            static_cast<double>(quarvo_index::encode_index_record(**index).size()) / 1048576.0;
        const auto output_of = [&](int level) {
            return out_dir / ("bench_save-L" + std::to_string(level) + ".qvi");
        };
        std::map<int, Figures> figures;
        for (int r = 0; r < repeat; ++r) {
            for (int level : levels) {
                const std::filesystem::path output = output_of(level);
                const auto start = Clock::now();
                const double cpu_start = process_cpu_seconds();
                if (auto saved = quarvo_index::save_index(**index, output, level); !saved) {
                    std::fprintf(stderr, "%s\n", saved.error().c_str());
                    return 1;
                }
                Figures& f = figures[level];
                f.cpu.push_back(process_cpu_seconds() - cpu_start);
                f.wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                f.bytes = std::filesystem::file_size(output);
            }
        }
        for (int level : levels) {
            const Figures& f = figures[level];
            std::printf("%-28s %5d %10.3f %10.3f %12ju %8.0f\n", input.filename().c_str(), level,
                        median(f.wall), median(f.cpu), f.bytes, record_mb / median(f.wall));
        }
        for (int level : levels) {
            if (!keep) std::filesystem::remove(output_of(level));
        }
    }
    return 0;
}
