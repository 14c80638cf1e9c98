/*
 * Turns the argument strings into a ParseOutcome: a filled Cli, or text for standard output or
 * standard error. Values attached to long flags are refused first; then a CLI11 app is set up from
 * the option tables, "-t=8" forms are split, and the parse writes raw texts into a ParserState. On
 * success build_command reads those texts back by long name, with table defaults standing in for
 * options not given. Exceptions from CLI11 become version, help or usage-error text, worded from
 * the tables and the state reached so far. CLI11 writes through references into ParserState, so
 * the state must stay in place until parsing is over.
 */
#include "cli/parse_command_line.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <deque>
#include <limits>
#include <map>

#include "base/decimal.h"
#include "cli/help_text.h"

namespace quarvo_tools::cli {
namespace {

// Parser-side state of one subcommand: the CLI11 app and the raw option texts.
struct SubcommandState {
    // Points into the static table of subcommand_specs, so it needs no ownership.
    const SubcommandSpec* definition = nullptr;
    // Owned by the root app that created it; valid only while that root lives.
    CLI::App* app = nullptr;
    // CLI11 keeps references to the mapped strings. A std::map leaves existing elements in place
    // when others are added, so those references survive the set-up loop. The transparent
    // comparison allows lookup by string_view without building a string.
    std::map<std::string, std::string, std::less<>> values;              // by long name
    // An entry is created as false when its flag is registered, so a flag not given reads as
    // false.
    std::map<std::string, bool, std::less<>> flags;                      // by long name
    std::map<std::string, std::vector<std::string>, std::less<>> lists;  // repeatable, by long name
    // Holds an entry for each option of the subcommand, whatever its kind; the three maps above
    // split them by kind.
    std::map<std::string, CLI::Option*, std::less<>> options;

    // Tells a value typed by the user from a table default, which CLI11 is not told about. The
    // name must be in this subcommand's table: the lookup result is dereferenced unchecked.
    bool given(std::string_view long_name) const {
        return options.find(long_name)->second->count() > 0;
    }
};

struct ParserState {
    bool verbose = false;
    // A deque, because growing it at the end leaves earlier elements where they are, while CLI11
    // already refers to data inside them.
    std::deque<SubcommandState> subcommands;
    // The help subcommand has no table entry and so no SubcommandState; code that asks which
    // subcommand ran has to test this one separately.
    CLI::App* help_app = nullptr;
    std::vector<std::string> help_topics;
    // The last rejected option value, described for the user.
    std::optional<std::string> value_problem;
};

// The validator captures both arguments by reference, so the table row and the state must outlive
// the parse. An empty return accepts the value; other text makes CLI11 throw. For
// --compression-level 10 the number parses, but 10 > 9, so the reason is "expected a level from 0
// to 9"; for --batch-size 0 it is "must be at least 1".
CLI::Validator unsigned_validator(const OptionSpec& definition, ParserState& state) {
    return CLI::Validator(
        [&definition, &state](std::string& value) -> std::string {
            std::optional<uint64_t> parsed = parse_decimal_u64(value);
            std::string reason;
            if (!parsed) {
                reason = "expected a decimal unsigned 64-bit integer";
            } else if (definition.kind == ValueKind::PositiveUnsigned && *parsed == 0) {
                reason = "must be at least 1";
            } else if (definition.kind == ValueKind::Level && *parsed > 9) {
                reason = "expected a level from 0 to 9";
            } else {
                // Canonical decimal, so CLI11's own conversion cannot read a
                // leading zero as octal.
                value = std::to_string(*parsed);
                return {};
            }
            // Kept in the state as well as returned, because CLI11 adds its own wording to the
            // returned text; describe_parse_error shows this one instead.
            state.value_problem = fmt::format("invalid value '{}' for '{}': {}", value,
                                              option_long_display(definition), reason);
            return *state.value_problem;
        },
        "", "decimal_u64");
}

// Checks the form only and leaves the text as typed; build_command parses it a second time to get
// the shard itself. The same lifetime rule holds as for unsigned_validator.
CLI::Validator shard_validator(const OptionSpec& definition, ParserState& state) {
    return CLI::Validator(
        [&definition, &state](std::string& value) -> std::string {
            if (RowShard::parse(value)) return {};
            state.value_problem =
                fmt::format("invalid value '{}' for '{}': expected I/N with 0 <= I < N", value,
                            option_long_display(definition));
            return *state.value_problem;
        },
        "", "shard");
}

// Builds the comma-separated name list CLI11 expects: "-i,--input" with a short form, "--ids"
// without one.
std::string cli11_names(const OptionSpec& definition) {
    std::string names;
    if (definition.short_name != '\0') {
        names = std::string{'-', definition.short_name} + ",";
    }
    return names + "--" + std::string(definition.long_name);
}

// Registers everything on the app and binds it to the state, which must be freshly made: each call
// appends another set of subcommand states.
void define_command_line(CLI::App& app, ParserState& state) {
    // -h and --help are separate CLI11 flags so the program help can show the
    // short description for -h and the long one for --help. Subcommands inherit
    // both at creation, so they must exist before the subcommands do.
    app.set_help_flag("--help", "Print help");
    // CLI11's "help all" slot is used here for the short help. It throws an exception type of its
    // own, and that is how parse_command_line tells -h from --help.
    app.set_help_all_flag("-h", "Print help");
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion),
                         "Print version");
    app.add_flag("-v,--verbose", state.verbose, std::string(verbose_option().help));
    // Exactly one subcommand must be named, and help counts as one.
    app.require_subcommand(1);
    // Options unknown to a subcommand go to the program: -v and -V work after it.
    app.fallthrough();

    for (const SubcommandSpec& definition : subcommand_specs()) {
        SubcommandState& sub = state.subcommands.emplace_back();
        sub.definition = &definition;
        sub.app =
            app.add_subcommand(std::string(definition.name), std::string(definition.description));
        // The option's kind picks the map its text lands in: flags, lists or values. The readers
        // flag_of, paths_of and value_of look in just one of these each, so changing a kind in the
        // table may call for another reader in build_command.
        for (const OptionSpec& option : definition.options) {
            std::string key(option.long_name);
            std::string help(option.help);
            CLI::Option* added = nullptr;
            if (option.kind == ValueKind::Flag) {
                added = sub.app->add_flag(cli11_names(option), sub.flags[key], help);
                // Makes CLI11 itself refuse a value on the flag; flag_with_value catches the long
                // form earlier, with a clearer message.
                added->disable_flag_override();
            } else if (option.kind == ValueKind::Paths) {
                // One value per occurrence; the occurrences accumulate.
                added = sub.app->add_option(cli11_names(option), sub.lists[key], help);
                // Without this a vector option would also swallow the words after its value, so
                // "-i a b" would take both a and b.
                added->allow_extra_args(false);
                if (option.required) added->required();
            } else {
                added = sub.app->add_option(cli11_names(option), sub.values[key], help);
                if (option.kind == ValueKind::Unsigned ||
                    option.kind == ValueKind::PositiveUnsigned || option.kind == ValueKind::Level) {
                    // Runs only on text the user typed. Table defaults are read straight from the
                    // row by value_of and never pass through here.
                    added->check(unsigned_validator(option, state));
                }
                if (option.kind == ValueKind::Shard) added->check(shard_validator(option, state));
                if (option.required) {
                    added->required();
                }
            }
            // given() and the error texts count occurrences through this pointer, so an option
            // left out here would break their lookups.
            sub.options[key] = added;
        }
    }
    state.help_app = app.add_subcommand("help", std::string(kHelpCommandDescription));
    // Bound to a vector so that surplus words are collected too; help_command_outcome then reports
    // the second one in its own words.
    state.help_app->add_option("command", state.help_topics, "The subcommand to show help for");
}

// Also used while describing a failed parse: the app counts as parsed once CLI11 has entered it,
// even if an error follows. Null means no subcommand was reached, or that it was help.
const SubcommandState* selected_subcommand(const ParserState& state) {
    for (const SubcommandState& sub : state.subcommands) {
        if (sub.app->parsed()) {
            return &sub;
        }
    }
    return nullptr;
}

// Matches the whole name exactly. "help" is not in the tables and gives null, so callers handle it
// themselves.
const SubcommandSpec* find_subcommand(std::string_view name) {
    for (const SubcommandSpec& definition : subcommand_specs()) {
        if (definition.name == name) {
            return &definition;
        }
    }
    return nullptr;
}

// Picks the usage line for the innermost command reached, so an error inside "info" shows the
// usage of info and an error before any subcommand shows the program's.
std::string active_usage(const ParserState& state) {
    if (const SubcommandState* sub = selected_subcommand(state)) {
        return subcommand_usage(*sub->definition);
    }
    if (state.help_app->parsed()) {
        return help_command_usage();
    }
    return program_usage();
}

// The form matters only for the program's own help; a subcommand shows the same screen for -h and
// --help.
std::string help_for_active(const ParserState& state, HelpForm form) {
    if (const SubcommandState* sub = selected_subcommand(state)) {
        return subcommand_help(*sub->definition);
    }
    if (state.help_app->parsed()) {
        return help_command_help();
    }
    return program_help(form);
}

// A plain word counts as a mistyped subcommand only while none has been chosen: "quarvo-bulk inof"
// gives "unrecognized subcommand 'inof'", whereas "info extra" and unknown options give
// "unexpected argument".
std::string unexpected_argument_problem(const ParserState& state, const std::string& argument) {
    bool looks_like_option = !argument.empty() && argument[0] == '-';
    if (!looks_like_option && selected_subcommand(state) == nullptr && !state.help_app->parsed()) {
        return fmt::format("unrecognized subcommand '{}'", argument);
    }
    return fmt::format("unexpected argument '{}' found", argument);
}

// Serves two cases: no subcommand at all, or one with required options left out.
std::string missing_required_problem(const ParserState& state) {
    const SubcommandState* sub = selected_subcommand(state);
    if (sub == nullptr) {
        // This list is written by hand and has to follow subcommand_specs when a subcommand is
        // added or renamed.
        return fmt::format(
            "'{}' requires a subcommand but one was not provided\n"
            "  [subcommands: build-index, query, info, convert, bench, help]",
            kProgramName);
    }
    std::string problem = "the following required arguments were not provided:";
    // Goes through the whole table so that one message names all missing options: build-index with
    // only -i lists "--output <OUTPUT>", and with nothing it lists --input as well.
    for (const OptionSpec& option : sub->definition->options) {
        if (option.required && !sub->given(option.long_name)) {
            problem += "\n  " + option_long_display(option);
        }
    }
    return problem;
}

// CLI11 names the option first ("--threads: ..."); find it in the tables.
const OptionSpec* option_named_in(const ParserState& state, std::string_view message) {
    const SubcommandState* sub = selected_subcommand(state);
    if (sub == nullptr) {
        return nullptr;
    }
    // With no colon in the message, find gives npos and the whole text is compared, which then
    // matches no option and yields null.
    std::string_view name = message.substr(0, message.find(':'));
    for (const OptionSpec& option : sub->definition->options) {
        if (name == "--" + std::string(option.long_name)) {
            return &option;
        }
    }
    return nullptr;
}

// The order of the tests sets which problem is reported when there are several: leftover
// arguments, then a rejected value, then missing options, then a wrong number of values.
std::string describe_parse_error(const CLI::ParseError& error, const CLI::App& app,
                                 const ParserState& state) {
    // CLI11 reports unknown arguments only after checking everything else;
    // they are the more useful message, so they come first.
    std::vector<std::string> leftovers = app.remaining(true);
    if (!leftovers.empty()) {
        return unexpected_argument_problem(state, leftovers.front());
    }
    if (state.value_problem) {
        return *state.value_problem;
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        return missing_required_problem(state);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        const SubcommandState* sub = selected_subcommand(state);
        if (const OptionSpec* option = option_named_in(state, error.what())) {
            // The same exception covers too many and too few values, and the occurrence count
            // separates them: "-t 4 -t 8" has a count of 2 and is a repeat, while a bare "-t" at
            // the end has no value.
            if (sub->options.find(option->long_name)->second->count() > 1) {
                return fmt::format("the argument '{}' cannot be used multiple times",
                                   option_long_display(*option));
            }
            return fmt::format("a value is required for '{}' but none was supplied",
                               option_long_display(*option));
        }
    }
    // Errors of other types, and mismatches that cannot be tied to a table row, keep CLI11's own
    // text.
    return error.what();
}

// Typed text wins over the table default; an option with neither gives nullopt. For query without
// -k this returns "10", without -e nothing. Only for options stored in the values map, so not for
// flags or Paths options.
std::optional<std::string> value_of(const SubcommandState& sub, std::string_view long_name) {
    if (sub.given(long_name)) {
        return sub.values.find(long_name)->second;
    }
    for (const OptionSpec& option : sub.definition->options) {
        if (option.long_name == long_name && !option.default_value.empty()) {
            return std::string(option.default_value);
        }
    }
    return std::nullopt;
}

// Empty when the option is absent and has no default, which is how optional numbers such as --ef
// stay unset.
std::optional<uint64_t> unsigned_of(const SubcommandState& sub, std::string_view long_name) {
    std::optional<std::string> text = value_of(sub, long_name);
    if (!text) {
        return std::nullopt;
    }
    return parse_decimal_u64(*text);  // validated (or a table default)
}

// Keeps the order in which the paths were given and applies no table default. Only for options of
// kind Paths, since other names are not in the lists map.
std::vector<std::filesystem::path> paths_of(const SubcommandState& sub,
                                            std::string_view long_name) {
    const std::vector<std::string>& texts = sub.lists.find(long_name)->second;
    return {texts.begin(), texts.end()};
}

bool flag_of(const SubcommandState& sub, std::string_view long_name) {
    return sub.flags.find(long_name)->second;
}

// Call only after a successful parse. The unchecked dereferences rely on it: CLI11 has then
// enforced the required options, and the others dereferenced here have a table default. The names
// are plain strings that must match the table, as a misspelt one fails at run time and not at
// compile time.
Commands build_command(const SubcommandState& sub) {
    std::string_view name = sub.definition->name;
    if (name == "build-index") {
        BuildIndex command;
        command.input = *value_of(sub, "input");
        command.output = *value_of(sub, "output");
        command.dimension = unsigned_of(sub, "dimension");
        command.format = value_of(sub, "format");
        if (auto ids = value_of(sub, "ids")) {
            command.ids = std::filesystem::path(*ids);
        }
        command.max_connections = *unsigned_of(sub, "max-connections");
        command.ef_construction = *unsigned_of(sub, "ef-construction");
        command.batch_size = *unsigned_of(sub, "batch-size");
        command.threads = *unsigned_of(sub, "threads");
        command.quiet = flag_of(sub, "quiet");
        command.direct_read = flag_of(sub, "direct-read");
        command.prefault = flag_of(sub, "prefault");
        command.telemetry = flag_of(sub, "telemetry");
        command.ordering = *value_of(sub, "ordering");
        command.max_build_ef = *unsigned_of(sub, "build-breadth");
        // The Level validator has limited this to 0 to 9, so the narrowing to int loses nothing.
        command.compression_level = static_cast<int>(*unsigned_of(sub, "compression-level"));
        command.metric = *value_of(sub, "metric");
        command.precision = *value_of(sub, "precision");
        command.levels = *value_of(sub, "levels");
        command.walk_codes = *value_of(sub, "walk-codes");
        // shard_validator has already accepted this text with the same parse function, so the
        // result holds a shard here.
        if (auto shard = value_of(sub, "shard")) command.shard = RowShard::parse(*shard);
        if (auto rows = value_of(sub, "rows")) command.rows = std::filesystem::path(*rows);
        command.dataset = value_of(sub, "dataset");
        return command;
    }
    if (name == "query") {
        Query command;
        command.index = paths_of(sub, "index");
        command.query = *value_of(sub, "query");
        command.k = *unsigned_of(sub, "k");
        command.ef = unsigned_of(sub, "ef");
        if (auto filter = value_of(sub, "filter")) command.filter = std::filesystem::path(*filter);
        command.probe = unsigned_of(sub, "probe");
        command.json = flag_of(sub, "json");
        return command;
    }
    if (name == "info") {
        // Filled by position, so the order of Info's members, index then json, matters.
        return Info{*value_of(sub, "index"), flag_of(sub, "json")};
    }
    if (name == "bench") {
        Bench command;
        command.indexes = paths_of(sub, "index");
        command.queries = *value_of(sub, "queries");
        command.k = *unsigned_of(sub, "k");
        // Stays text here because bench takes a list such as 50,100,200, whereas query's --ef is a
        // single number.
        command.ef = value_of(sub, "ef");
        if (auto truth = value_of(sub, "ground-truth")) {
            command.ground_truth = std::filesystem::path(*truth);
        }
        command.exact = flag_of(sub, "exact");
        if (auto filter = value_of(sub, "filter")) command.filter = std::filesystem::path(*filter);
        command.threads = *unsigned_of(sub, "threads");
        command.probe = unsigned_of(sub, "probe");
        if (auto output = value_of(sub, "output")) {
            command.output = std::filesystem::path(*output);
        }
        command.queries_dataset = value_of(sub, "queries-dataset");
        command.ground_truth_dataset = value_of(sub, "ground-truth-dataset");
        command.codes = flag_of(sub, "codes");
        return command;
    }
    // Reached by elimination: convert is the one name not tested above. A new subcommand needs its
    // own branch before this point, or its options would be read as those of convert.
    Convert command;
    command.input = *value_of(sub, "input");
    command.output = *value_of(sub, "output");
    command.from_format = value_of(sub, "from-format");
    command.to_format = *value_of(sub, "to-format");
    command.dimension = unsigned_of(sub, "dimension");
    command.dataset = value_of(sub, "dataset");
    return command;
}

// Flags take no value: "--quiet=yes" is refused (CLI11 would read it as a
// boolean). Returns the offending argument and the flag.
std::optional<std::pair<std::string, const OptionSpec*>> flag_with_value(
    const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        // Everything after a bare "--" is positional, so a later "--quiet=yes" is not a flag.
        if (argument == "--") {
            break;
        }
        size_t eq = argument.find('=');
        if (argument.rfind("--", 0) != 0 || eq == std::string::npos) {
            continue;
        }
        // The argument starts with "--", so eq is at least 2 and the subtraction cannot wrap. For
        // "--quiet=yes" eq is 7, the name is the 5 characters "quiet" and the value starts at 8.
        std::string_view name = std::string_view(argument).substr(2, eq - 2);
        if (name == verbose_option().long_name) {
            return std::pair{argument.substr(eq + 1), &verbose_option()};
        }
        // Searches the tables of all subcommands, because which one applies is not known yet. A
        // long name must therefore not be a flag in one subcommand and take a value in another, or
        // the second would be refused here.
        for (const SubcommandSpec& definition : subcommand_specs()) {
            for (const OptionSpec& option : definition.options) {
                if (option.kind == ValueKind::Flag && option.long_name == name) {
                    return std::pair{argument.substr(eq + 1), &option};
                }
            }
        }
    }
    return std::nullopt;
}

// "-t=8" means "-t 8", as "--threads=8" means "--threads 8"; CLI11 would keep
// the "=" in the value.
std::vector<std::string> split_short_assignments(const std::vector<std::string>& arguments) {
    std::vector<std::string> result;
    bool options_ended = false;
    for (const std::string& argument : arguments) {
        // Stays true once "--" has been seen, and includes the "--" itself, so later arguments are
        // copied as they are.
        options_ended = options_ended || argument == "--";
        // At least three characters are needed to look at the '='. The letter test leaves
        // arguments such as "-1=2" alone, and the cast is there because isalpha is undefined for
        // negative values.
        bool short_assignment = !options_ended && argument.size() >= 3 && argument[0] == '-' &&
                                std::isalpha(static_cast<unsigned char>(argument[1])) &&
                                argument[2] == '=';
        if (short_assignment) {
            result.push_back(argument.substr(0, 2));
            // "-t=" yields an empty string here, passed on as the option's value.
            result.push_back(argument.substr(3));
        } else {
            result.push_back(argument);
        }
    }
    return result;
}

// The subcommand named first on the command line, for the usage line of
// errors found before CLI11 runs.
std::string usage_for_arguments(const std::vector<std::string>& arguments) {
    // Takes the first word equal to a subcommand name, wherever it stands, even if it was meant as
    // an option's value; only the usage line shown depends on it.
    for (const std::string& argument : arguments) {
        if (const SubcommandSpec* definition = find_subcommand(argument)) {
            return subcommand_usage(*definition);
        }
    }
    return program_usage();
}

// Shared end of all usage errors: exit status 2 and the text on standard error, with no command
// filled in.
ParseOutcome usage_failure(std::string_view problem, std::string_view usage) {
    ParseOutcome outcome;
    outcome.exit_status = 2;
    outcome.stderr_text = usage_error(problem, usage);
    return outcome;
}

// Without a topic this shows the same screen as --help, with one topic that subcommand's help; a
// second topic or an unknown one is a usage error.
ParseOutcome help_command_outcome(const ParserState& state) {
    ParseOutcome outcome;
    if (state.help_topics.empty()) {
        outcome.stdout_text = program_help(HelpForm::Long);
        return outcome;
    }
    if (state.help_topics.size() > 1) {
        return usage_failure(fmt::format("unexpected argument '{}' found", state.help_topics[1]),
                             help_command_usage());
    }
    const std::string& topic = state.help_topics.front();
    // Tested first, since find_subcommand does not know "help".
    if (topic == "help") {
        outcome.stdout_text = help_command_help();
    } else if (const SubcommandSpec* definition = find_subcommand(topic)) {
        outcome.stdout_text = subcommand_help(*definition);
    } else {
        return usage_failure(fmt::format("unrecognized subcommand '{}'", topic),
                             help_command_usage());
    }
    return outcome;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& arguments) {
    // A bare call gets the short help, but on standard error and with status 2, unlike help that
    // was asked for, which goes to standard output.
    if (arguments.empty()) {
        ParseOutcome outcome;
        outcome.exit_status = 2;
        outcome.stderr_text = program_help(HelpForm::Short);
        return outcome;
    }

    // Has to run on the untouched arguments before CLI11 sees them, and has no parser state yet,
    // hence the usage line guessed from the words.
    if (auto flag = flag_with_value(arguments)) {
        return usage_failure(
            fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                        flag->first, flag->second->long_name),
            usage_for_arguments(arguments));
    }

    CLI::App app{std::string(kShortDescription), std::string(kProgramName)};
    ParserState state;
    define_command_line(app, state);

    // CLI11 consumes the vector from the back.
    std::vector<std::string> reversed = split_short_assignments(arguments);
    // For example {"info", "-i", "a"} becomes {"a", "-i", "info"}; unreversed, CLI11 would read
    // the command line backwards.
    std::reverse(reversed.begin(), reversed.end());
    ParseOutcome outcome;
    // CLI11 reports version and help requests as exceptions derived from ParseError, so their
    // handlers have to come before the general one or they would end as usage errors.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForVersion& version) {
        outcome.stdout_text = std::string(version.what()) + "\n";
        return outcome;
    } catch (const CLI::CallForAllHelp&) {
        outcome.stdout_text = help_for_active(state, HelpForm::Short);
        return outcome;
    } catch (const CLI::CallForHelp&) {
        outcome.stdout_text = help_for_active(state, HelpForm::Long);
        return outcome;
    } catch (const CLI::ParseError& error) {
        return usage_failure(describe_parse_error(error, app, state), active_usage(state));
    }

    // Must come before the lookup below, which gives null for help and would lead to the
    // missing-subcommand error.
    if (state.help_app->parsed()) {
        return help_command_outcome(state);
    }
    const SubcommandState* sub = selected_subcommand(state);
    if (sub == nullptr) {  // require_subcommand makes this unreachable
        return usage_failure(missing_required_problem(state), program_usage());
    }
    // verbose was written by the program-level flag, which works before or after the subcommand's
    // name.
    outcome.cli = Cli{state.verbose, build_command(*sub)};
    return outcome;
}

}  // namespace quarvo_tools::cli
