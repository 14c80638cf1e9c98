// The insertion progress bar on a real terminal (a pseudo-terminal), and its
// absence when standard error is not one.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

struct TerminalRun {
    int status = -1;
    std::string output;  // everything written to the terminal (stdout and stderr)
};

// Runs quarvo-bulk with its standard streams on a fresh pseudo-terminal of
// `columns` columns (0: a terminal that does not say its size).
TerminalRun run_on_terminal(const std::vector<std::string>& arguments, unsigned columns = 0) {
    std::vector<std::string> argv_strings{QUARVO_BULK_EXE};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int master = -1;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = columns == 0 ? 0 : 24;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return {};
    if (pid == 0) {
        ::execv(QUARVO_BULK_EXE, argv.data());
        ::_exit(127);
    }
    TerminalRun run;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0) {
            run.output.append(buffer, static_cast<size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed its side
        }
    }
    ::close(master);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return run;
}

class TerminalProgress : public ::testing::Test {
  protected:
    void SetUp() override { write_npy(scratch_ / "v.npy", clustered_rows(3000, 16), 16); }
    PipelineScratch scratch_;
};

TEST_F(TerminalProgress, BarIsDrawnWithTheTemplateAndFinishesWithDone) {
    TerminalRun run = run_on_terminal(
        {"build-index", "-i", scratch_ / "v.npy", "-o", scratch_ / "i.qvx", "--batch-size", "500"});
    ASSERT_EQ(run.status, 0) << run.output;
    // The terminal turns each line feed into CR LF.
    const std::string& out = run.output;

    // The first draw, at position 0 with "Inserting", comes right after the
    // build parameters.
    const std::regex first(
        "\r\n\rInserting \\[00:00:[0-9]{2}\\] \\[\x1b\\[36m\x1b\\[34m(░){40}\x1b\\[0m\\] 0/3000 "
        "\\([0-9]+s\\) 0/s\x1b\\[K");
    EXPECT_TRUE(std::regex_search(out, first)) << out;

    // The last draw: "Done", a full bar, 3000/3000, then the line ends and the
    // save follows on the next line.
    const std::regex done(
        "\rDone \\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\] \\[\x1b\\[36m(█){40}\x1b\\[34m\x1b\\[0m\\] "
        "3000/3000 \\([0-9hms ]+\\) [0-9]+/s\x1b\\[K\r\n\r\nSaving index to ");
    EXPECT_TRUE(std::regex_search(out, done)) << out;
    EXPECT_EQ(out.find("Done ["), out.rfind("Done ["));

    // Every intermediate draw shows a position that is a whole number of batches.
    const std::regex any_draw("\r(Inserting|Done) \\[[^\r]*\\] ([0-9]+)/3000 ");
    int draws = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), any_draw);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(std::stoul((*it)[2].str()) % 500, 0u) << (*it)[0].str();
        ++draws;
    }
    EXPECT_GE(draws, 2);
    EXPECT_LE(draws, 8);  // at most one draw per batch besides the first and the last
    EXPECT_NE(out.find("║                    Build Summary"), std::string::npos);
}

// What a terminal shows of `text`: the escape sequences take no room.
size_t shown_width(const std::string& text) {
    static const std::regex escape("\x1b\\[[0-9;]*[A-Za-z]");
    const std::string plain = std::regex_replace(text, escape, "");
    size_t cells = 0;
    for (char c : plain) cells += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return cells;
}

TEST_F(TerminalProgress, NoDrawIsWiderThanAnEightyColumnTerminal) {
    // 3000 rows: the template line is about 87 columns wide.
    TerminalRun run = run_on_terminal(
        {"build-index", "-i", scratch_ / "v.npy", "-o", scratch_ / "i.qvx", "--batch-size", "500"},
        80);
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> draws;
    size_t start = 0;
    while ((start = run.output.find("\r", start)) != std::string::npos) {
        const size_t end = run.output.find_first_of("\r\n", start + 1);
        draws.push_back(run.output.substr(start + 1, end - start - 1));
        start = end;
    }
    int bar_draws = 0;
    int cut_draws = 0;
    for (const std::string& draw : draws) {
        EXPECT_LE(shown_width(draw), 80u) << draw;
        if (draw.rfind("Inserting [", 0) != 0 && draw.rfind("Done [", 0) != 0) continue;
        ++bar_draws;
        // The template and its 40 cells are kept whole.
        static const std::regex kept(
            "^(Inserting|Done) \\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\] \\[\x1b\\[36m[█▓▒]*\x1b\\[34m"
            "[▓▒░]*\x1b\\[0m\\] [0-9]+/3000 \\(");
        EXPECT_TRUE(std::regex_search(draw, kept)) << draw;
        // A cut line ends at the terminal's last column, with nothing to clear.
        if (draw.find("\x1b[K") == std::string::npos) {
            ++cut_draws;
            EXPECT_EQ(shown_width(draw), 80u) << draw;
        }
    }
    EXPECT_GE(bar_draws, 2);
    EXPECT_GE(cut_draws, 1);
    EXPECT_NE(run.output.find("║                    Build Summary"), std::string::npos);
}

TEST_F(TerminalProgress, QuietDrawsNoBarOnATerminal) {
    TerminalRun run = run_on_terminal(
        {"build-index", "-i", scratch_ / "v.npy", "-o", scratch_ / "i.qvx", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("Inserting"), std::string::npos);
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
    EXPECT_NE(run.output.find("Build Summary"), std::string::npos);
}

TEST_F(TerminalProgress, NoBarWhenStandardErrorIsAFile) {
    ProcessResult r =
        run_quarvo_bulk({"build-index", "-i", scratch_ / "v.npy", "-o", scratch_ / "i.qvx"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Inserting"), std::string::npos);
    EXPECT_EQ(r.err.find("Done"), std::string::npos);
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace quarvo_cli_test
