#pragma once
// Runs the real quarvo-bulk executable and captures what it writes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarvo_cli_test {

struct ProcessResult {
    int status = -1;  // exit status; -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Environment changes for the child: a value sets the variable, nullopt removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

ProcessResult run_quarvo_bulk(const std::vector<std::string>& arguments,
                              const EnvironmentChanges& environment = {});

// Runs with the child's address space limited to `address_space_bytes`
// (RLIMIT_AS), so that an allocation beyond it fails.
ProcessResult run_quarvo_bulk_with_memory_limit(const std::vector<std::string>& arguments,
                                                uint64_t address_space_bytes);

// Runs with standard output connected to a pipe nobody reads from; returns the
// exit status (-1 when the process was killed by a signal).
int run_quarvo_bulk_into_closed_pipe(const std::vector<std::string>& arguments);

}  // namespace quarvo_cli_test
