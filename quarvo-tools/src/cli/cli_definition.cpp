/*
 * Holds the command line's option tables as function-local statics, built on first call and handed
 * out by reference, and renders an option's names for help and error texts. The numeric build
 * defaults come from the index library's constants, turned into static strings before the table
 * that views them. Callers may keep pointers and references into the tables, as the parser does,
 * because the tables are not rebuilt or changed afterwards. The two display functions share one
 * rendering of the long form, so help screens and error messages spell an option alike.
 */
#include "cli/cli_definition.h"

#include <string>

#include "quarvo/defaults.h"

namespace quarvo_tools::cli {

namespace {

// One text for two rows: query and bench both offer --probe, and sharing the constant keeps their
// help the same.
constexpr const char* kProbeHelp =
    "With -i naming the directory of a partitioned set: search each query in its PROBE nearest "
    "shards (default: the set's manifest)";

}  // namespace

// Kept apart from the subcommand tables because the flag belongs to the program as a whole. The
// parser takes only the help text from here when it registers the flag and spells "-v,--verbose"
// itself, so a change of name has to be made in both places; the check for flags given a value
// does read long_name from here.
const OptionSpec& verbose_option() {
    static const OptionSpec definition{
        'v', "verbose", "", ValueKind::Flag, "", false, "Enable verbose logging"};
    return definition;
}

// Gives the same table on each call. The order of the entries matters only for display and for
// searches that stop at the first match; the parser finds subcommands and options by name, so
// names must be unique within their table.
const std::vector<SubcommandSpec>& subcommand_specs() {
    using K = ValueKind;
    // The library's defaults, as the table shows them.
    static const std::string m_default = std::to_string(quarvo::kDefaultM);
    // OptionSpec stores its default as a string_view, so the text behind it has to live as long as
    // the table. Static strings do; a temporary from std::to_string inside the table would leave
    // the view dangling.
    static const std::string ef_construction_default =
        std::to_string(quarvo::kDefaultEfConstruction);
    static const std::string max_build_ef_default = std::to_string(quarvo::kDefaultMaxBuildEf);
    // The default is worked into the sentence from the same string that fills the row's default
    // column, so the help text and the value used cannot drift apart. It is static for the same
    // reason as the default strings: the row only views it.
    static const std::string max_build_ef_help =
        "Search breadth cap of the parallel build (above " + max_build_ef_default +
        ": better graph and recall, build time grows about in proportion)";
    // Each row reads short name, long name, value name, kind, default, required, help. A row makes
    // the parser accept the option, but its value reaches the command only if build_command copies
    // it by the same long name. An empty default means the value is absent when not given.
    // build_command dereferences the values of required options and of those with a default, so
    // clearing the default of "k", for example, would leave it dereferencing an empty optional.
    // Defaults bypass the parser's validators, so a numeric one must already be a decimal within
    // its kind's range.
    static const std::vector<SubcommandSpec> specs{
        {"build-index",
         "Build an HNSW index from vector data",
         {
             {'i', "input", "INPUT", K::Path, "", true, "Input vector file (raw f32 or .npy)"},
             {'o', "output", "OUTPUT", K::Path, "", true, "Output index file"},
             {'d', "dimension", "DIMENSION", K::Unsigned, "", false,
              "Vector dimension (auto-detected for .npy)"},
             {'f', "format", "FORMAT", K::Text, "", false,
              "Input format: raw_f32, npy (auto-detected from extension)"},
             {'\0', "ids", "IDS", K::Path, "", false, "Optional ID file (raw u64)"},
             {'m', "max-connections", "MAX_CONNECTIONS", K::Unsigned, m_default, false,
              "HNSW M parameter (max connections per node)"},
             {'e', "ef-construction", "EF_CONSTRUCTION", K::Unsigned, ef_construction_default,
              false, "HNSW ef_construction parameter"},
             {'\0', "batch-size", "BATCH_SIZE", K::PositiveUnsigned, "1000", false,
              "Batch size for insertion"},
             {'t', "threads", "THREADS", K::Unsigned, "0", false, "Number of threads (0 = auto)"},
             {'\0', "quiet", "", K::Flag, "", false, "Skip progress bar"},
             {'\0', "direct-read", "", K::Flag, "", false,
              "Use direct read instead of mmap (Task 4: avoids page faults)"},
             {'\0', "prefault", "", K::Flag, "", false,
              "Enable prefaulting for mmap (Task 1: ensures memory residency)"},
             {'\0', "telemetry", "", K::Flag, "", false,
              "Enable page fault telemetry (Task 2: validates hypothesis)"},
             {'\0', "ordering", "ORDERING", K::Text, "none", false,
              "Reorder vectors for cache locality (Task 5: random_projection, kmeans, none)"},
             {'\0', "metric", "METRIC", K::Text, "cosine", false,
              "Distance metric: cosine, euclidean, dot_product"},
             {'\0', "precision", "PRECISION", K::Text, "f32", false,
              "Stored vector precision: f32, f16, bf16 (16-bit halves the index's vector memory)"},
             {'\0', "build-breadth", "BUILD_BREADTH", K::PositiveUnsigned, max_build_ef_default,
              false, max_build_ef_help},
             {'\0', "levels", "LEVELS", K::Text, "standard", false,
              "Level draw: standard (a node goes up a layer with probability 0.36) or sparse "
              "(probability 1/M: fewer upper layers, a faster build; same file format)"},
             {'\0', "walk-codes", "WALK_CODES", K::Text, "auto", false,
              "Graph walks of the build on one-byte codes of the rows: auto (rows of 256 "
              "dimensions or more), on, off; lists are chosen on the rows either way, the file is "
              "the same"},
             {'\0', "compression-level", "LEVEL", K::Level, "6", false,
              "Deflate level of the index file, 0 to 9: 0 stores it uncompressed (fastest save, "
              "largest file), 9 compresses most"},
             {'\0', "shard", "SHARD", K::Shard, "", false,
              "Build only shard I of N (I/N): rows floor(I*rows/N) to floor((I+1)*rows/N)"},
             {'\0', "rows", "ROWS", K::Path, "", false,
              "Build only the rows listed in this .npy of row numbers; each keeps its row number "
              "(or its --ids entry) as ID"},
             {'\0', "dataset", "DATASET", K::Text, "", false,
              "Dataset of an HDF5 input (.hdf5, .h5) to build from (default: train)"},
         }},
        {"query",
         "Query an existing index",
         {
             {'i', "index", "INDEX", K::Paths, "", true, "Index file"},
             {'q', "query", "QUERY", K::Path, "", true,
              "Query vector file (single vector, raw f32)"},
             {'k', "k", "K", K::Unsigned, "10", false, "Number of neighbors to return"},
             {'e', "ef", "EF", K::Unsigned, "", false, "Search ef parameter"},
             {'\0', "filter", "FILTER", K::Path, "", false,
              "Allowed IDs (.npy of integers): return only these vectors"},
             {'\0', "probe", "PROBE", K::PositiveUnsigned, "", false, kProbeHelp},
             {'\0', "json", "", K::Flag, "", false,
              "Also print the neighbors (id, distance) as one JSON object on standard output"},
         }},
        {"info",
         "Get information about an index",
         {
             {'i', "index", "INDEX", K::Path, "", true, "Index file"},
             {'\0', "json", "", K::Flag, "", false,
              "Print the figures and settings as one JSON object on standard output instead of "
              "the box"},
         }},
        {"convert",
         "Convert vector format",
         {
             {'i', "input", "INPUT", K::Path, "", true, "Input file"},
             {'o', "output", "OUTPUT", K::Path, "", true, "Output file"},
             {'\0', "from-format", "FROM_FORMAT", K::Text, "", false, "Input format"},
             {'\0', "to-format", "TO_FORMAT", K::Text, "", true, "Output format"},
             {'d', "dimension", "DIMENSION", K::Unsigned, "", false,
              "Dimension (required for some formats)"},
             {'\0', "dataset", "DATASET", K::Text, "", false,
              "Dataset of an HDF5 input (.hdf5, .h5) to convert (default: train)"},
         }},
        {"bench",
         "Measure recall, throughput and latency of an index on a query set",
         {
             {'i', "index", "INDEX", K::Paths, "", true,
              "Index file; give several shards to search them all and merge the results"},
             {'q', "queries", "QUERIES", K::Path, "", true,
              "Query vectors (.npy, .fvecs, .bvecs, .fbin, .u8bin, .i8bin, .hdf5/.h5 dataset "
              "test, or else raw f32 with the index's dimension)"},
             {'k', "k", "K", K::PositiveUnsigned, "10", false, "Number of neighbors per query"},
             {'e', "ef", "EF", K::Text, "", false,
              "Search ef values, comma separated, e.g. 50,100,200 (default: the index's "
              "ef_search)"},
             {'g', "ground-truth", "GROUND_TRUTH", K::Path, "", false,
              "True neighbor IDs, one row per query, for recall@k (.npy of integers, .ivecs, or "
              ".hdf5/.h5 dataset neighbors)"},
             {'\0', "exact", "", K::Flag, "", false,
              "Compute the true neighbors by brute force for recall@k"},
             {'\0', "filter", "FILTER", K::Path, "", false,
              "Allowed IDs (.npy of integers): search only these vectors (--exact too)"},
             {'t', "threads", "THREADS", K::Unsigned, "0", false, "Number of threads (0 = auto)"},
             {'o', "output", "OUTPUT", K::Path, "", false,
              "Write the result IDs and distances to a .npy or .json file"},
             {'\0', "probe", "PROBE", K::PositiveUnsigned, "", false, kProbeHelp},
             {'\0', "queries-dataset", "DATASET", K::Text, "", false,
              "Dataset of an HDF5 query file (default: test)"},
             {'\0', "ground-truth-dataset", "DATASET", K::Text, "", false,
              "Dataset of an HDF5 ground-truth file (default: neighbors)"},
             {'\0', "codes", "", K::Flag, "", false,
              "Walk the graph on one-byte codes of the rows (derived at load) and rank the "
              "final candidates on the rows (default: walk on the rows)"},
         }},
    };
    // Validators and parser state hold references and pointers to these rows, which is why the
    // table itself is returned and not a copy.
    return specs;
}

// The kind decides whether a value is shown, not value_name: a Flag gives "--quiet", while other
// kinds get the placeholder, as in "--threads <THREADS>".
std::string option_long_display(const OptionSpec& option) {
    std::string text = "--" + std::string(option.long_name);
    if (option.kind != ValueKind::Flag) {
        text += " <" + std::string(option.value_name) + ">";
    }
    return text;
}

// Options without a short form are indented by four spaces, the width of "-i, ", so the long names
// line up in a help column.
std::string option_display(const OptionSpec& option) {
    // The braces build a string of the two characters '-' and the short name; with parentheses the
    // '-' would be taken as a repeat count. The padding needs parentheses for the opposite reason,
    // as 4 is a count there. The ", " belongs to the first branch only, since + binds tighter than
    // the conditional.
    std::string prefix = option.short_name != '\0' ? std::string{'-', option.short_name} + ", "
                                                   : std::string(4, ' ');
    return prefix + option_long_display(option);
}

}  // namespace quarvo_tools::cli
