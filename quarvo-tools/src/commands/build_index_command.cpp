// `build-index`: load the vectors, optionally reorder them for locality, attach
// IDs, build the HNSW index batch by batch, save it and report.
#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "commands/commands.h"
#include "error.h"
#include "finite_rows.h"
#include "guardrails.h"
#include "hnsw_config.h"
#include "hnsw_index.h"
#include "io/direct.h"
#include "io/ids.h"
#include "io/open_vectors.h"
#include "io/residency.h"
#include "io/vector_buffer.h"
#include "io/vector_format.h"
#include "ordering.h"
#include "persistence.h"
#include "profile_report.h"
#include "profiling.h"
#include "progress.h"
#include "quoted_path.h"
#include "report_box.h"
#include "row_shard.h"

namespace quarvo_tools {

namespace {

constexpr double kMb = 1048576.0;
using Clock = std::chrono::steady_clock;
using quarvo_index::VectorId;

void print(const std::string& text) {
    write_stderr(text);
}

void print_banner(const std::optional<RowShard>& shard) {
    std::string banner = "\n";
    banner += box_top();
    banner += "║          Quarvo Bulk Index Builder                           ║\n";
    banner += "║          High-Performance HNSW Construction                  ║\n";
    if (shard)
        banner += box_line(fmt::format("          Shard {} of {}", shard->index, shard->count));
    banner += box_bottom();
    banner += "\n";
    print(banner);
}

// The process-wide worker pool limited to `threads` workers for as long as this
// object lives; 0 leaves the pool at one worker per logical processor.
std::optional<tbb::global_control> limit_worker_pool(uint64_t threads) {
    std::optional<tbb::global_control> limit;
    if (threads == 0) return limit;
    try {
        limit.emplace(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
    } catch (...) {
        // A pool that cannot be configured runs at its default size.
        limit.reset();
    }
    return limit;
}

// The rows being built from: a view of the memory-mapped file or an owned buffer.
// A shard build holds only its rows, `first_row` onwards, of a file of
// `input_rows` rows.
struct LoadedVectors {
    std::optional<io::VectorSource> mapped;
    io::VectorBuffer owned;
    std::span<const float> rows;
    uint64_t count = 0;
    uint64_t dimension = 0;
    uint64_t first_row = 0;
    uint64_t input_rows = 0;
};

std::optional<CommandError> load_vectors(const BuildIndexOptions& options, LoadedVectors& out) {
    if (options.direct_read) {
        print("Loading vectors via direct read (--direct-read)...\n");
        auto slice = io::read_vector_rows_direct(options.input, options.dimension,
                                                 options.shard.value_or(RowShard{}));
        if (!slice) return slice.error().with_context("Failed to load vectors");
        out.owned = std::move(slice->rows);
        out.first_row = slice->first_row;
        out.input_rows = slice->file_rows;
        out.count = out.owned.count();
        out.dimension = out.owned.dimension();
        out.rows = out.owned.vectors();
        print(fmt::format("  Loaded {} vectors × {} dimensions ({:.1f} MB)\n", out.count,
                          out.dimension, static_cast<double>(out.count * out.dimension * 4) / kMb));
        return std::nullopt;
    }

    std::optional<io::VectorFormat> format;
    if (options.format) format = io::VectorFormat::from_str(*options.format);
    if (!format) format = io::VectorFormat::from_extension(options.input);
    print(fmt::format("Loading vectors from {}...\n", quoted_path(options.input)));
    auto source = io::open_vectors(options.input, format, options.dimension);
    if (!source) return source.error().with_context("Failed to open vector file");
    out.mapped.emplace(std::move(source).value());
    out.input_rows = out.mapped->count();
    out.dimension = out.mapped->dimension();
    const RowRange range = options.shard.value_or(RowShard{}).rows_of(out.input_rows);
    out.first_row = range.begin;
    out.count = range.size();
    out.rows = out.mapped->vectors().subspan(static_cast<size_t>(range.begin * out.dimension),
                                             static_cast<size_t>(range.size() * out.dimension));
    if (options.prefault) {
        print("Prefaulting memory region (--prefault)...\n");
        (void)io::prefault_mapping(reinterpret_cast<const std::byte*>(out.rows.data()),
                                   out.rows.size_bytes(), options.quiet);
    }
    return std::nullopt;
}

// IDs of the rows as they are inserted, widened to 128 bits: the row's position
// in the input file (or the ID file's value for that position), following the
// reordering when there is one.
std::optional<CommandError> load_ids(const BuildIndexOptions& options, const LoadedVectors& vectors,
                                     const std::vector<uint64_t>* order,
                                     std::vector<VectorId>& ids) {
    // The ID file names every row of the input file; the rows loaded start at
    // `first_row`. `order`, when given, names the loaded row of every row
    // inserted (it may name fewer rows than were loaded).
    const uint64_t count = vectors.input_rows;
    const uint64_t rows = order != nullptr ? order->size() : vectors.count;
    std::optional<io::IdFile> file;
    if (options.ids) {
        print(fmt::format("Loading IDs from {}...\n", quoted_path(*options.ids)));
        auto opened = io::open_ids(*options.ids);
        if (!opened) return opened.error().into_command_error();
        if (opened->count() != count) {
            return CommandError(
                fmt::format("ID count mismatch: {} IDs vs {} vectors", opened->count(), count));
        }
        file.emplace(std::move(opened).value());
    }
    ids.resize(static_cast<size_t>(rows));
    for (uint64_t i = 0; i < rows; ++i) {
        const uint64_t source_row =
            vectors.first_row + (order != nullptr ? (*order)[static_cast<size_t>(i)] : i);
        ids[static_cast<size_t>(i)] = file ? VectorId{(*file)[source_row]} : VectorId{source_row};
    }
    return std::nullopt;  // the ID file's mapping is released here
}

// The input rows of the finite rows, and those rows gathered into a new buffer.
io::VectorBuffer gather_finite_rows(std::span<const float> rows, uint64_t n, uint64_t dim,
                                    std::vector<uint64_t>& kept) {
    kept.clear();
    for (uint64_t r = 0; r < n; ++r) {
        const float* row = rows.data() + r * dim;
        if (std::all_of(row, row + dim, [](float x) { return std::isfinite(x); }))
            kept.push_back(r);
    }
    io::VectorBuffer out(kept.size(), dim);
    for (size_t i = 0; i < kept.size(); ++i) {
        std::copy_n(rows.data() + kept[i] * dim, dim, out.data() + i * dim);
    }
    return out;
}

// How many IDs repeat an earlier one.
uint64_t count_duplicate_ids(const std::vector<VectorId>& ids) {
    std::vector<VectorId> sorted(ids);
    tbb::parallel_sort(sorted.begin(), sorted.end());
    return static_cast<uint64_t>(sorted.size() -
                                 (std::unique(sorted.begin(), sorted.end()) - sorted.begin()));
}

// Writes the phase profile of a profiled build; a failure is reported but does
// not fail the build that has already been saved.
void write_profile_if_collected() {
    const auto phases = quarvo_index::ProfileCollector::global().snapshot();
    if (phases.empty() || !quarvo_index::profiling_enabled()) return;
    const std::string path = quarvo_index::profile_output_path();
    if (auto error = write_profile_file(path, profile_json(phases))) {
        print(fmt::format("Warning: could not write the profile to {}: {}\n", path, *error));
    }
}

}  // namespace

CommandResult build_index(const BuildIndexOptions& options) {
    if (options.batch_size == 0) {
        return CommandError("Invalid batch size: --batch-size must be at least 1");
    }

    // 1-3. Banner, worker pool, ordering choice.
    if (!options.quiet) print_banner(options.shard);
    const auto pool_limit = limit_worker_pool(options.threads);
    std::optional<ordering::OrderingStrategy> strategy = ordering::parse_ordering(options.ordering);

    // 4-5. Vectors.
    LoadedVectors vectors;
    if (auto error = load_vectors(options, vectors)) return error;
    const uint64_t file_rows = vectors.count;
    const uint64_t dim = vectors.dimension;
    print(fmt::format("  Vectors:   {}\n", file_rows));
    print(fmt::format("  Dimension: {}\n", dim));
    print(fmt::format("  Size:      {:.1f} MB\n", static_cast<double>(file_rows * dim * 4) / kMb));
    if (options.shard) {
        print(fmt::format("  Shard:     {}, rows [{}, {}) of {}\n", options.shard->label(),
                          vectors.first_row, vectors.first_row + vectors.count,
                          vectors.input_rows));
    }
    // The input row of every row built from, when some rows were left out.
    std::vector<uint64_t> kept;
    // Rows holding a NaN or an infinity are left out of the index.
    const uint64_t left_out = quarvo_index::count_non_finite_rows(vectors.rows, file_rows, dim);
    if (left_out != 0) {
        print(fmt::format(
            "⚠️  {} of {} rows contain NaN or infinite values; they are left out of "
            "the index\n",
            left_out, file_rows));
        vectors.owned = gather_finite_rows(vectors.rows, file_rows, dim, kept);
        vectors.mapped.reset();
        vectors.rows = vectors.owned.vectors();
    }
    const uint64_t n = file_rows - left_out;
    const bool rows_left_out = left_out != 0;
    print("\n");

    // 6. Locality ordering: the rows are gathered into a new buffer.
    std::vector<uint64_t> order;
    if (strategy) {
        print("Computing locality-aware ordering...\n");
        const auto ordering_start = Clock::now();
        if (strategy->kind == ordering::OrderingStrategy::Kind::CoarseKMeans) {
            strategy->k = ordering::coarse_kmeans_k(n);
        } else if (strategy->kind == ordering::OrderingStrategy::Kind::BlockShuffle) {
            strategy->block_size = ordering::kDefaultBlockSize;
        }
        auto permutation = ordering::compute_ordering(vectors.rows, dim, *strategy);
        if (!permutation) return permutation.error().into_command_error();
        order = std::move(permutation).value();
        const double ordering_seconds = progress::seconds_between(ordering_start, Clock::now());
        print(fmt::format("  Strategy: {}\n", strategy->debug_string()));
        print(fmt::format("  Compute time: {:.2f}s\n", ordering_seconds));
        io::VectorBuffer reordered = ordering::apply_ordering(vectors.rows, dim, order);
        vectors.owned = std::move(reordered);
        vectors.mapped.reset();
        vectors.rows = vectors.owned.vectors();
    }

    // 7. IDs.
    if (rows_left_out) {
        // Rows built from name their input rows: through the ordering, if any.
        if (strategy) {
            for (uint64_t& row : order) row = kept[static_cast<size_t>(row)];
        } else {
            order = std::move(kept);
        }
    }
    std::vector<VectorId> ids;
    if (auto error =
            load_ids(options, vectors, (strategy || rows_left_out) ? &order : nullptr, ids)) {
        return error;
    }
    order = {};
    kept = {};
    if (options.ids) {
        if (const uint64_t repeated = count_duplicate_ids(ids); repeated != 0) {
            print(fmt::format(
                "⚠️  {} duplicate IDs in {}: each later vector replaces the earlier "
                "one\n",
                repeated, quoted_path(*options.ids)));
        }
    }

    // 8-9. Build parameters and the empty index.
    print("Building HNSW index...\n");
    print(fmt::format("  M:              {}\n", options.max_connections));
    print(fmt::format("  ef_construction: {}\n", options.ef_construction));
    print(fmt::format("  Batch size:     {}\n", options.batch_size));
    if (options.threads != 0) {
        print(fmt::format("  Threads:        {}\n", options.threads));
    } else {
        print(
            fmt::format("  Threads:        auto ({})\n", tbb::this_task_arena::max_concurrency()));
    }
    print("\n");
    quarvo_index::HnswIndex index(
        dim, quarvo_index::HnswConfig::for_build(options.max_connections, options.ef_construction));
    index.reserve(static_cast<size_t>(n));

    // 10-12. Guardrails and telemetry.
    if (guardrails::check_safe_mode()) {
        print("  Safe mode: ENABLED (slower but guaranteed correct)\n");
    }
    guardrails::report_insert_path("insert_batch_contiguous", options.batch_size, dim);
    std::optional<progress::PageFaultTelemetry> telemetry;
    if (options.telemetry) {
        print("Telemetry enabled (--telemetry): capturing page fault stats...\n");
        telemetry.emplace(progress::PageFaultTelemetry::start("HNSW Build"));
    }

    // 13-15. Batches straight from the rows, one after another on this thread.
    const auto build_start = Clock::now();
    std::unique_ptr<progress::ProgressReporter> reporter;
    if (!options.quiet) {
        // The profiler announces itself at the first bulk build; on a terminal
        // let it do so before the bar is drawn rather than through it.
        if (progress::stderr_is_terminal()) (void)quarvo_index::profiling_enabled();
        reporter = std::make_unique<progress::ProgressReporter>(n);
    }
    uint64_t inserted = 0;
    const uint64_t batch = options.batch_size;
    for (uint64_t start = 0; start < n; start += batch) {
        const uint64_t rows = std::min(batch, n - start);
        const auto batch_ids = std::span<const VectorId>(ids).subspan(static_cast<size_t>(start),
                                                                      static_cast<size_t>(rows));
        const auto batch_rows =
            vectors.rows.subspan(static_cast<size_t>(start * dim), static_cast<size_t>(rows * dim));
        auto count = index.insert_batch_contiguous(batch_ids, batch_rows, dim);
        if (!count) return CommandError(fmt::format("Insert failed: {}", count.error()));
        inserted += *count;
        if (reporter) reporter->set_position(inserted);
    }
    index.refine_graph();
    if (reporter) reporter->finish_with_message("Done");
    const double build_seconds = progress::seconds_between(build_start, Clock::now());

    // 16. Telemetry report.
    if (telemetry) telemetry->finish();

    // 17-18. Save (the file appears whole or not at all) and its size.
    print("\n");
    print(fmt::format("Saving index to {}...\n", quoted_path(options.output)));
    const auto save_start = Clock::now();
    if (auto error = quarvo_index::save_index(index, options.output)) {
        return CommandError(fmt::format("Failed to save: {}", *error));
    }
    const double save_seconds = progress::seconds_between(save_start, Clock::now());
    std::error_code size_error;
    const uintmax_t file_size = std::filesystem::file_size(options.output, size_error);
    if (size_error) return CommandError(IoError::from_errno(size_error.value()).to_string());
    const double output_mb = static_cast<double>(file_size) / kMb;
    print(fmt::format("Saved {:.1f} MB in {:.2f}s ({:.0f} MB/s)\n", output_mb, save_seconds,
                      output_mb / save_seconds));

    // 19-21. Summary and closing guardrails.
    print("\n");
    // The summary counts the vectors the index holds (a repeated ID replaced
    // its earlier vector); the rate counts every row inserted.
    print(progress::build_summary(index.node_count(), dim, build_seconds,
                                  static_cast<double>(inserted) / build_seconds, output_mb,
                                  options.shard ? options.shard->label() : std::string()));
    if (auto warning = guardrails::check_throughput(inserted, build_seconds, dim)) {
        print("\n");
        print(fmt::format("⚠️  {}\n", *warning));
    }
    if (guardrails::check_safe_mode()) {
        print("\n");
        print("⚠️  Note: QUARVO_BATCH_SAFE_MODE was active during this build.\n");
    }
    write_profile_if_collected();
    return std::nullopt;
}

}  // namespace quarvo_tools
