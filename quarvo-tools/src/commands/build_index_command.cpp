// `build-index`: load the vectors, optionally reorder them for locality, attach
// IDs, build the HNSW index batch by batch, save it and report.
#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/quoted_path.h"
#include "commands/commands.h"
#include "io/consumed_rows.h"
#include "io/direct.h"
#include "io/file_descriptor.h"
#include "io/id_values.h"
#include "io/open_vectors.h"
#include "io/residency.h"
#include "io/row_list.h"
#include "io/row_shard.h"
#include "io/same_file.h"
#include "io/vector_buffer.h"
#include "io/vector_format.h"
#include "pipeline/guardrails.h"
#include "pipeline/locality_layout.h"
#include "pipeline/ordering.h"
#include "quarvo/index.h"
#include "report/profile_report.h"
#include "report/progress.h"
#include "report/report_box.h"
#include "runtime/parallel_for.h"
#include "runtime/parallel_sort.h"
#include "runtime/profiling.h"

namespace quarvo_tools {

namespace {

constexpr double kMb = 1048576.0;
using Clock = std::chrono::steady_clock;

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
    // With `--rows`: the input row of every row loaded (ascending).
    std::vector<uint64_t> listed_rows;
    RowShard shard;  // the whole file unless --shard
};

// The rows named by `--rows`: gathered from the mapping, or read with plain
// reads under `--direct-read`.
CommandResult load_listed_vectors(const BuildIndexOptions& options, io::VectorSource source,
                                  LoadedVectors& out) {
    out.input_rows = source.count();
    out.dimension = source.dimension();
    auto listed = io::read_row_list(*options.rows, out.input_rows);
    if (!listed) return listed.error();
    out.listed_rows = std::move(listed).value();
    const std::optional<uint64_t> offset = source.file_data_offset();
    if (options.direct_read && offset) {
        print("Loading listed rows via direct read (--direct-read)...\n");
        auto read = io::read_listed_rows(options.input, *offset, out.dimension, out.listed_rows);
        if (!read) return read.error();
        out.owned = std::move(read).value();
    } else {
        out.owned = io::gather_listed_rows(source.vectors(), out.dimension, out.listed_rows);
    }
    out.count = out.owned.count();
    out.rows = out.owned.vectors();
    return {};
}

// The input's format: `--format` when it names one, else the extension.
std::optional<io::VectorFormat> input_format(const BuildIndexOptions& options) {
    std::optional<io::VectorFormat> format;
    if (options.format) format = io::VectorFormat::from_str(*options.format);
    if (!format) format = io::VectorFormat::from_extension(options.input);
    return format;
}

// The rows of the input file from `first_row` on, `count` of them.
void keep_row_range(LoadedVectors& out, std::span<const float> all) {
    const RowRange range = out.shard.rows_of(out.input_rows);
    out.first_row = range.begin;
    out.count = range.size();
    out.rows = all.subspan(static_cast<size_t>(range.begin * out.dimension),
                           static_cast<size_t>(range.size() * out.dimension));
}

// A data-set file (.fvecs, .hdf5, ...) under --direct-read: read whole with
// plain reads, then cut to the shard.
CommandResult load_data_set_direct(const BuildIndexOptions& options, io::VectorFormat format,
                                   LoadedVectors& out) {
    print("Loading vectors via direct read (--direct-read)...\n");
    auto rows = io::read_data_set_vectors(options.input, format, options.dimension,
                                          {options.dataset, "train"});
    if (!rows) return rows.error().with_context("Failed to load vectors");
    out.owned = std::move(rows).value();
    out.input_rows = out.owned.count();
    out.dimension = out.owned.dimension();
    keep_row_range(out, out.owned.vectors());
    print(fmt::format("  Loaded {} vectors × {} dimensions ({:.1f} MB)\n", out.count, out.dimension,
                      static_cast<double>(out.count * out.dimension * 4) / kMb));
    return {};
}

CommandResult load_vectors(const BuildIndexOptions& options, LoadedVectors& out) {
    out.shard = options.shard.value_or(RowShard{});
    const std::optional<io::VectorFormat> format = input_format(options);
    if (options.direct_read && !options.rows && format && format->is_data_set_vectors()) {
        return load_data_set_direct(options, *format, out);
    }
    if (options.direct_read && !options.rows) {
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
        return {};
    }

    print(fmt::format("Loading vectors from {}...\n", quoted_path(options.input)));
    auto source =
        io::open_vectors(options.input, format, options.dimension, {options.dataset, "train"});
    if (!source) return source.error().with_context("Failed to open vector file");
    if (options.rows) return load_listed_vectors(options, std::move(source).value(), out);
    out.input_rows = source->count();
    out.dimension = source->dimension();
    if (auto converted = source->take_owned_rows()) {
        // Rows converted from a data-set format: memory of their own.
        out.owned = std::move(*converted);
        keep_row_range(out, out.owned.vectors());
    } else {
        out.mapped.emplace(std::move(source).value());
        keep_row_range(out, out.mapped->vectors());
    }
    if (options.prefault) {
        print("Prefaulting memory region (--prefault)...\n");
        (void)io::prefault_mapping(reinterpret_cast<const std::byte*>(out.rows.data()),
                                   out.rows.size_bytes(), options.quiet);
    }
    return {};
}

// IDs of the rows as they are inserted: the row's position in the input file
// (or the ID file's value for that position), following the reordering when
// there is one. The index widens them to its 128-bit IDs.
CommandResult load_ids(const BuildIndexOptions& options, const LoadedVectors& vectors,
                       const std::vector<uint64_t>* order, std::vector<uint64_t>& ids) {
    // The ID file names every row of the input file; the rows loaded start at
    // `first_row`. `order`, when given, names the loaded row of every row
    // inserted (it may name fewer rows than were loaded).
    const uint64_t count = vectors.input_rows;
    const uint64_t rows = order != nullptr ? order->size() : vectors.count;
    std::optional<io::IdValues> file;
    if (options.ids) {
        print(fmt::format("Loading IDs from {}...\n", quoted_path(*options.ids)));
        auto opened = io::open_id_values(*options.ids);
        if (!opened) return std::move(opened).error();
        const io::IdValues& values = opened.value();
        if (values.count() != count) {
            return CommandError(
                fmt::format("ID count mismatch: {} IDs vs {} vectors", values.count(), count));
        }
        file.emplace(std::move(opened).value());
    }
    ids.resize(static_cast<size_t>(rows));
    for (uint64_t i = 0; i < rows; ++i) {
        const uint64_t loaded_row = order != nullptr ? (*order)[static_cast<size_t>(i)] : i;
        const uint64_t source_row = vectors.listed_rows.empty()
                                        ? vectors.first_row + loaded_row
                                        : vectors.listed_rows[static_cast<size_t>(loaded_row)];
        ids[static_cast<size_t>(i)] = file ? uint64_t{(*file)[source_row]} : source_row;
    }
    return {};  // the ID file's mapping is released here
}

// Rows holding a NaN or an infinity have no place in a graph ordered by
// distance: they are counted here and left out of the index. With
// `release_behind` (rows of a file mapping, which read back from the file) the
// pages scanned are released window by window, so the whole input is never
// resident at once.
uint64_t count_non_finite_rows(std::span<const float> rows, uint64_t n, uint64_t dim,
                               bool release_behind) {
    if (dim == 0) return 0;
    io::ConsumedRows scanned(rows);
    const uint64_t window = std::max<uint64_t>(1, (uint64_t{8} << 20) / (dim * sizeof(float)));
    uint64_t bad_rows = 0;
    for (uint64_t start = 0; start < n; start += window) {
        const uint64_t end = std::min(n, start + window);
        bad_rows +=
            quarvo::count_non_finite_rows(rows.subspan(static_cast<size_t>(start * dim),
                                                       static_cast<size_t>((end - start) * dim)),
                                          static_cast<size_t>(dim));
        if (release_behind) scanned.release_through(static_cast<size_t>(end * dim));
    }
    return bad_rows;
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
uint64_t count_duplicate_ids(const std::vector<uint64_t>& ids) {
    std::vector<uint64_t> sorted(ids);
    quarvo::parallel_sort(sorted.begin(), sorted.end());
    return static_cast<uint64_t>(sorted.size() -
                                 (std::unique(sorted.begin(), sorted.end()) - sorted.begin()));
}

// Writes the phase profile of a profiled build; a failure is reported but does
// not fail the build that has already been saved.
void write_profile_if_collected() {
    const auto phases = quarvo::profile_phases();
    if (phases.empty() || !quarvo::profiling_enabled()) return;
    const std::string path = quarvo::profile_output_path();
    if (auto written = write_profile_file(path, profile_json(phases)); !written) {
        print(fmt::format("Warning: could not write the profile to {}: {}\n", path,
                          written.error().to_string()));
    }
}

// The index configuration of the build: M, ef_construction, and the metric,
// stored precision and level draw named on the command line.
std::optional<quarvo::AddOptions::WalkCodes> walk_codes_of(const std::string& name) {
    using WalkCodes = quarvo::AddOptions::WalkCodes;
    if (name == "auto") return WalkCodes::automatic;
    if (name == "on") return WalkCodes::on;
    if (name == "off") return WalkCodes::off;
    return std::nullopt;
}

CommandResult index_config(const BuildIndexOptions& options, quarvo::IndexOptions& config) {
    if (options.max_connections > quarvo::kMaxM) {
        return CommandError(fmt::format(
            "Invalid max connections: --max-connections must be at most {}", quarvo::kMaxM));
    }
    config.m = static_cast<size_t>(options.max_connections);
    config.ef_construction = static_cast<size_t>(options.ef_construction);
    const auto metric = quarvo::parse_metric(options.metric);
    if (!metric) {
        return CommandError(fmt::format(
            "Invalid metric: '{}' (expected cosine, euclidean or dot_product)", options.metric));
    }
    const auto precision = quarvo::parse_precision(options.precision);
    if (!precision) {
        return CommandError(
            fmt::format("Invalid precision: '{}' (expected f32, f16 or bf16)", options.precision));
    }
    config.metric = *metric;
    config.precision = *precision;
    if (options.levels == "sparse") {
        config.levels = quarvo::LevelDraw::sparse;
    } else if (options.levels != "standard") {
        return CommandError(
            fmt::format("Invalid level draw: '{}' (expected standard or sparse)", options.levels));
    }
    if (!walk_codes_of(options.walk_codes)) {
        return CommandError(
            fmt::format("Invalid walk codes: '{}' (expected auto, on or off)", options.walk_codes));
    }
    return {};
}

// The metric and precision lines, shown when either is not the default.
void print_metric_and_precision(const BuildIndexOptions& options) {
    if (options.metric == BuildIndexOptions{}.metric &&
        options.precision == BuildIndexOptions{}.precision) {
        return;
    }
    print(fmt::format("  Metric:         {}\n", options.metric));
    print(fmt::format("  Precision:      {}\n", options.precision));
}

// Counts the rows holding NaN or infinities and, when there are any, warns and
// keeps only the others (their input rows in `kept`). Returns the number left out.
// Pages of a mapped input are released behind the scan unless they were
// prefaulted on purpose.
uint64_t leave_out_non_finite_rows(LoadedVectors& vectors, bool release_behind,
                                   std::vector<uint64_t>& kept) {
    const uint64_t rows = vectors.count;
    const uint64_t dim = vectors.dimension;
    const uint64_t left_out = count_non_finite_rows(vectors.rows, rows, dim, release_behind);
    if (left_out == 0) return 0;
    print(
        fmt::format("⚠️  {} of {} rows contain NaN or infinite values; they are left out of "
                    "the index\n",
                    left_out, rows));
    vectors.owned = gather_finite_rows(vectors.rows, rows, dim, kept);
    vectors.mapped.reset();
    vectors.rows = vectors.owned.vectors();
    return left_out;
}

// Reorders the `n` rows for locality; `order` names the position (among the
// rows built from) of every row as it will be inserted.
CommandResult apply_locality_ordering(ordering::OrderingStrategy& strategy, LoadedVectors& vectors,
                                      uint64_t n, std::vector<uint64_t>& order) {
    const uint64_t dim = vectors.dimension;
    print("Computing locality-aware ordering...\n");
    const auto ordering_start = Clock::now();
    if (strategy.kind == ordering::OrderingStrategy::Kind::CoarseKMeans) {
        strategy.k = ordering::coarse_kmeans_k(n);
    } else if (strategy.kind == ordering::OrderingStrategy::Kind::BlockShuffle) {
        strategy.block_size = ordering::kDefaultBlockSize;
    }
    auto permutation = ordering::compute_ordering(vectors.rows, dim, strategy);
    if (!permutation) return permutation.error().into_command_error();
    order = std::move(permutation).value();
    const double ordering_seconds = progress::seconds_between(ordering_start, Clock::now());
    print(fmt::format("  Strategy: {}\n", strategy.debug_string()));
    print(fmt::format("  Compute time: {:.2f}s\n", ordering_seconds));
    io::VectorBuffer reordered = ordering::apply_ordering(vectors.rows, dim, order);
    vectors.owned = std::move(reordered);
    vectors.mapped.reset();
    vectors.rows = vectors.owned.vectors();
    return {};
}

// The IDs of the rows as inserted (see load_ids), with the warning about
// repeated IDs. `kept` holds the input rows built from when some were left out;
// `order`, when `ordered`, the locality ordering of those rows. Both are used up.
CommandResult attach_ids(const BuildIndexOptions& options, const LoadedVectors& vectors,
                         bool ordered, bool rows_left_out, std::vector<uint64_t>& order,
                         std::vector<uint64_t>& kept, std::vector<uint64_t>& ids) {
    if (rows_left_out) {
        // Rows built from name their input rows: through the ordering, if any.
        if (ordered) {
            for (uint64_t& row : order) row = kept[static_cast<size_t>(row)];
        } else {
            order = std::move(kept);
        }
    }
    if (auto done = load_ids(options, vectors, (ordered || rows_left_out) ? &order : nullptr, ids);
        !done) {
        return done;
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
    return {};
}

// The build's own layout when no ordering was asked for: rows close in space
// are built, and placed, next to each other (locality_layout.h). Prints
// nothing; the ids follow their rows. Pages of a mapped input are released
// behind each pass over it unless they were prefaulted on purpose.
std::vector<uint64_t> locality_layout(const BuildIndexOptions& options,
                                      const LoadedVectors& vectors, uint64_t n,
                                      const quarvo::IndexOptions& config) {
    // Dot-product builds keep the input order: their recall@10 fell by 0.012
    // at ef 50 in this order (50k x 768). So do Euclidean builds of rows over
    // 128 floats: the layout saved them 2 to 10 % (50k x 960) for 0.004 of
    // recall and 13 % more peak memory.
    const bool pays = config.metric == quarvo::Metric::cosine ||
                      (config.metric == quarvo::Metric::euclidean && vectors.dimension <= 128);
    if (n < layout::kLocalityMinRows || vectors.dimension == 0 || !pays) return {};
    const auto geometry = config.metric == quarvo::Metric::cosine ? layout::Geometry::direction
                                                                  : layout::Geometry::position;
    const bool release = vectors.mapped && !options.prefault;
    io::ConsumedRows scanned(vectors.rows);
    return layout::locality_order(vectors.rows.first(static_cast<size_t>(n * vectors.dimension)),
                                  vectors.dimension, geometry, [&](uint64_t rows) {
                                      if (release)
                                          scanned.release_pass_through(rows * vectors.dimension);
                                  });
}

// Whether the build reads the rows in the order of its layout straight from
// the input file, a batch at a time, instead of gathering a copy of them all:
// for an index of 16-bit rows, which take half the room of the copy, so that
// the copy would set the build's peak memory. The rows must lie in place in
// the file's mapping and not be prefaulted on purpose. (Read from the mapping
// in that order, the system would map the pages around every row read, and
// soon the whole file; plain reads cost only the batch.)
bool reads_layout_from_file(const BuildIndexOptions& options, const LoadedVectors& vectors,
                            const quarvo::IndexOptions& config) {
    return config.precision != quarvo::Precision::f32 && vectors.mapped &&
           vectors.mapped->rows_in_file_mapping() && vectors.mapped->file_data_offset() &&
           !options.prefault;
}

// A read of the input file that failed in the middle of the build.
struct UnreadableRows {
    CommandError error;
};

// Reads row layout[p] of the rows built from (row first_row + layout[p] of the
// file) as row p, runs of consecutive rows in one read.
class LaidOutRows {
  public:
    LaidOutRows(io::FileDescriptor file, uint64_t data_offset, uint64_t first_row,
                uint64_t dimension, std::span<const uint64_t> layout)
        : file_(std::move(file)),
          data_offset_(data_offset),
          first_row_(first_row),
          dimension_(dimension),
          layout_(layout) {}

    // Rows [first, first + out.size() / dimension) of the build, read on the
    // worker pool (a read of a row costs about as much as copying it).
    void operator()(size_t first, std::span<float> out) {
        const size_t count = dimension_ == 0 ? 0 : out.size() / dimension_;
        quarvo::parallel_for_ranges(0, count, kRowsPerTask, [&](size_t lo, size_t hi) {
            read_rows(first, lo, hi, out.data());
        });
    }

  private:
    static constexpr size_t kRowsPerTask = 128;

    void read_rows(size_t first, size_t lo, size_t hi, float* out) const {
        const uint64_t row_bytes = dimension_ * sizeof(float);
        for (size_t begin = lo; begin < hi;) {
            const uint64_t row = layout_[first + begin];
            size_t end = begin + 1;
            while (end < hi && layout_[first + end] == row + (end - begin)) ++end;
            if (auto done =
                    file_.read_exact_at(data_offset_ + (first_row_ + row) * row_bytes,
                                        out + begin * dimension_, (end - begin) * row_bytes);
                !done) {
                throw UnreadableRows{done.error().with_context("Failed to load vectors")};
            }
            begin = end;
        }
    }

    io::FileDescriptor file_;
    uint64_t data_offset_;
    uint64_t first_row_;
    uint64_t dimension_;
    std::span<const uint64_t> layout_;
};

// Puts the rows in the order of `layout`, reading them once and handing their
// pages back behind the pass.
void lay_out_rows(const BuildIndexOptions& options, LoadedVectors& vectors,
                  std::vector<uint64_t>& layout) {
    const uint64_t dim = vectors.dimension;
    const bool release = !vectors.mapped || !options.prefault;
    io::ConsumedRows read(vectors.rows);
    io::VectorBuffer laid_out =
        layout::gather_in_order(vectors.rows.first(static_cast<size_t>(layout.size() * dim)), dim,
                                layout, [&](uint64_t rows) {
                                    if (release) read.release_through(rows * dim);
                                });
    vectors.owned = std::move(laid_out);
    vectors.mapped.reset();
    vectors.rows = vectors.owned.vectors();
    layout = {};
}

void print_build_parameters(const BuildIndexOptions& options) {
    print("Building HNSW index...\n");
    print(fmt::format("  M:              {}\n", options.max_connections));
    print(fmt::format("  ef_construction: {}\n", options.ef_construction));
    print(fmt::format("  Batch size:     {}\n", options.batch_size));
    print_metric_and_precision(options);
    if (options.threads != 0) {
        print(fmt::format("  Threads:        {}\n", options.threads));
    } else {
        print(
            fmt::format("  Threads:        auto ({})\n", tbb::this_task_arena::max_concurrency()));
    }
    print("\n");
}

// What the batches inserted and how long they took.
struct InsertedRows {
    uint64_t rows = 0;
    double seconds = 0;
};

// Inserts the rows batch by batch, one batch after another on this thread,
// with a progress bar unless quiet. The rows of each batch inserted are not
// read again: those of a file mapping are released behind the build. With a
// `layout`, row p inserted is row layout[p], read from the input file batch by
// batch.
CommandResult insert_batches(const BuildIndexOptions& options, quarvo::Index& index,
                             const std::vector<uint64_t>& ids, const LoadedVectors& vectors,
                             uint64_t n, std::span<const uint64_t> layout, InsertedRows& inserted) {
    const uint64_t dim = vectors.dimension;
    const auto build_start = Clock::now();
    std::unique_ptr<progress::ProgressReporter> reporter;
    if (!options.quiet) {
        // The profiler announces itself at the first bulk build; on a terminal
        // let it do so before the bar is drawn rather than through it.
        if (progress::stderr_is_terminal()) (void)quarvo::profiling_enabled();
        reporter = std::make_unique<progress::ProgressReporter>(n);
    }
    io::ConsumedRows consumed(vectors.rows);
    quarvo::AddOptions add;
    add.batch_size = static_cast<size_t>(options.batch_size);
    add.max_build_ef = static_cast<size_t>(options.max_build_ef);
    add.walk_codes = *walk_codes_of(options.walk_codes);  // checked with the index options
    add.non_finite = quarvo::AddOptions::NonFinite::caller_checked;  // left out before
    add.marker_id = quarvo::AddOptions::MarkerId::accept;            // ids are only printed
    add.progress = [&](size_t rows_done) {
        inserted.rows = rows_done;
        consumed.release_pass_through(static_cast<size_t>(rows_done * dim));
        if (reporter) reporter->set_position(rows_done);
    };
    // The rows a check before the first batch has read are read again by the
    // batches: only those of a file mapping (which read back) are released.
    if (vectors.mapped && vectors.mapped->rows_in_file_mapping() && !options.prefault) {
        add.checked = [&](size_t rows_checked) {
            consumed.release_pass_through(static_cast<size_t>(rows_checked * dim));
        };
    }
    try {
        if (layout.empty()) {
            index.add(vectors.rows.first(static_cast<size_t>(n * dim)), ids, add);
        } else {
            auto file = io::FileDescriptor::open_read(options.input);
            if (!file) return file.error().with_context("Failed to load vectors");
            LaidOutRows read(std::move(file).value(), *vectors.mapped->file_data_offset(),
                             vectors.first_row, dim, layout);
            index.add_read(static_cast<size_t>(n), std::ref(read), ids, add);
        }
    } catch (const quarvo::Error& error) {
        return CommandError(error.what());
    } catch (UnreadableRows& unreadable) {
        return std::move(unreadable.error);
    }
    if (reporter) reporter->finish_with_message("Done");
    inserted.seconds = progress::seconds_between(build_start, Clock::now());
    return {};
}

// Saves the index (the file appears whole or not at all) and reports its size;
// `output_mb` receives the size in MB.
CommandResult save_and_report(const quarvo::Index& index, const std::filesystem::path& output,
                              int compression_level, double& output_mb) {
    print("\n");
    print(fmt::format("Saving index to {}...\n", quoted_path(output)));
    const auto save_start = Clock::now();
    try {
        index.save(output, compression_level);
    } catch (const quarvo::Error& error) {
        return CommandError(error.what());
    }
    const double save_seconds = progress::seconds_between(save_start, Clock::now());
    std::error_code size_error;
    const uintmax_t file_size = std::filesystem::file_size(output, size_error);
    if (size_error) return CommandError(OsError::from_errno(size_error.value()).to_string());
    output_mb = static_cast<double>(file_size) / kMb;
    print(fmt::format("Saved {:.1f} MB in {:.2f}s ({:.0f} MB/s)\n", output_mb, save_seconds,
                      output_mb / save_seconds));
    return {};
}

// The summary box, the throughput and safe-mode notes and the profile.
void print_closing_report(const quarvo::Index& index, uint64_t dim, const InsertedRows& inserted,
                          double output_mb, const std::optional<RowShard>& shard) {
    print("\n");
    // The summary counts the vectors the index holds (a repeated ID replaced
    // its earlier vector); the rate counts every row inserted.
    print(progress::build_summary(index.size(), dim, inserted.seconds,
                                  static_cast<double>(inserted.rows) / inserted.seconds, output_mb,
                                  shard ? shard->label() : std::string()));
    if (auto warning = guardrails::check_throughput(inserted.rows, inserted.seconds, dim)) {
        print("\n");
        print(fmt::format("⚠️  {}\n", *warning));
    }
    if (guardrails::check_safe_mode()) {
        print("\n");
        print("⚠️  Note: QUARVO_BATCH_SAFE_MODE was active during this build.\n");
    }
    write_profile_if_collected();
}

// The options refused before anything is read: a batch size of zero, --rows
// with --shard, an output that would overwrite an input, and an index
// configuration that cannot be built (`config` receives it).
CommandResult check_build_options(const BuildIndexOptions& options, quarvo::IndexOptions& config) {
    if (options.batch_size == 0) {
        return CommandError("Invalid batch size: --batch-size must be at least 1");
    }
    if (options.rows && options.shard) {
        return CommandError("--rows and --shard cannot be used together");
    }
    if (auto done = io::refuse_output_onto_input({options.output}, {options.input, options.ids});
        !done) {
        return done;
    }
    return index_config(options, config);
}

// The size of the rows loaded and, with --rows or --shard, which rows of the
// input they are.
void print_loaded_vectors(const BuildIndexOptions& options, const LoadedVectors& vectors) {
    const uint64_t rows = vectors.count;
    const uint64_t dim = vectors.dimension;
    print(fmt::format("  Vectors:   {}\n", rows));
    print(fmt::format("  Dimension: {}\n", dim));
    print(fmt::format("  Size:      {:.1f} MB\n", static_cast<double>(rows * dim * 4) / kMb));
    if (options.rows) {
        print(fmt::format("  Rows:      {} listed in {} of {}\n", vectors.count,
                          quoted_path(*options.rows), vectors.input_rows));
    }
    if (options.shard) {
        print(fmt::format("  Shard:     {}, rows [{}, {}) of {}\n", options.shard->label(),
                          vectors.first_row, vectors.first_row + vectors.count,
                          vectors.input_rows));
    }
}

// Under the build's own layout, once the IDs are known: a repeated ID's rows
// keep their input order among themselves, so that the last one still wins,
// and the rows are put in layout order (emptying `layout`) unless the build
// reads them in that order from the file.
void follow_layout(const BuildIndexOptions& options, LoadedVectors& vectors,
                   const quarvo::IndexOptions& config, std::vector<uint64_t>& ids,
                   std::vector<uint64_t>& layout) {
    if (options.ids) layout::keep_repeated_ids_in_input_order(ids, layout);
    if (!reads_layout_from_file(options, vectors, config)) lay_out_rows(options, vectors, layout);
}

// The build parameters, then the empty index.
Result<quarvo::Index, CommandError> create_index(const BuildIndexOptions& options, uint64_t dim,
                                                 const quarvo::IndexOptions& config) {
    print_build_parameters(options);
    try {
        return quarvo::Index::create_unchecked(static_cast<size_t>(dim), config);
    } catch (const quarvo::Error& error) {
        return CommandError(error.what());
    }
}

// The safe-mode and insert-path notes, and the page-fault telemetry when
// --telemetry asks for it (started here, before the first batch).
std::optional<progress::PageFaultTelemetry> start_guardrails_and_telemetry(
    const BuildIndexOptions& options, uint64_t dim) {
    if (guardrails::check_safe_mode()) {
        print("  Safe mode: ENABLED (slower but guaranteed correct)\n");
    }
    guardrails::report_insert_path("insert_batch_contiguous", options.batch_size, dim);
    std::optional<progress::PageFaultTelemetry> telemetry;
    if (options.telemetry) {
        print("Telemetry enabled (--telemetry): capturing page fault stats...\n");
        telemetry.emplace(progress::PageFaultTelemetry::start("HNSW Build"));
    }
    return telemetry;
}

}  // namespace

CommandResult build_index(const BuildIndexOptions& options) {
    quarvo::IndexOptions config;
    if (auto done = check_build_options(options, config); !done) return done;

    // Banner, worker pool, ordering choice.
    if (!options.quiet) print_banner(options.shard);
    const quarvo::WorkerPoolLimit pool_limit(static_cast<size_t>(options.threads));
    std::optional<ordering::OrderingStrategy> strategy = ordering::parse_ordering(options.ordering);

    // Vectors, without the rows that hold NaN or infinities.
    LoadedVectors vectors;
    if (auto done = load_vectors(options, vectors); !done) return done;
    print_loaded_vectors(options, vectors);
    const uint64_t dim = vectors.dimension;
    // The input row of every row built from, when some rows were left out.
    std::vector<uint64_t> kept;
    // Only rows read in place from the file's mapping read back once released.
    const bool release_behind =
        vectors.mapped && vectors.mapped->rows_in_file_mapping() && !options.prefault;
    const uint64_t left_out = leave_out_non_finite_rows(vectors, release_behind, kept);
    const uint64_t n = vectors.count - left_out;
    print("\n");

    // Locality ordering: the rows are gathered into a new buffer.
    std::vector<uint64_t> order;
    if (strategy) {
        if (auto done = apply_locality_ordering(*strategy, vectors, n, order); !done) return done;
    }
    // Without one, the build's own layout: the rows move after their IDs are known.
    std::vector<uint64_t> layout;
    if (!strategy) {
        layout = locality_layout(options, vectors, n, config);
        order = layout;
    }

    // IDs.
    std::vector<uint64_t> ids;
    if (auto done = attach_ids(options, vectors, strategy.has_value() || !layout.empty(),
                               left_out != 0, order, kept, ids);
        !done) {
        return done;
    }
    if (!layout.empty()) follow_layout(options, vectors, config, ids, layout);

    auto created = create_index(options, dim, config);
    if (!created) return std::move(created).error();
    quarvo::Index& index = created.value();
    std::optional<progress::PageFaultTelemetry> telemetry =
        start_guardrails_and_telemetry(options, dim);

    // Batches straight from the rows.
    InsertedRows inserted;
    if (auto done = insert_batches(options, index, ids, vectors, n, layout, inserted); !done) {
        return done;
    }
    // Not needed by the save.
    layout = {};
    ids = {};

    // Telemetry report.
    if (telemetry) telemetry->finish();

    // Save and its size.
    double output_mb = 0;
    if (auto done = save_and_report(index, options.output, options.compression_level, output_mb);
        !done) {
        return done;
    }

    // Summary and closing guardrails.
    print_closing_report(index, dim, inserted, output_mb, options.shard);
    return {};
}

}  // namespace quarvo_tools
