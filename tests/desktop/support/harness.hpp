#pragma once
// Runs the headless harness as a child process over a fresh data folder and collects its
// output lines.
#include "shell/json.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace corvane_test {

using corvane_shell::Json;

/// A private temporary folder, removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct HarnessRun {
    int status = -1;
    std::vector<Json> lines;                ///< every stdout line, parsed
    std::map<std::uint64_t, Json> answers;  ///< answers by call id
    std::string stderr_text;
};

/// Feeds `input` (one JSON line each) to the harness with XDG_DATA_HOME = `data_home`;
/// `extra_env` holds further `env` arguments ("-u NAME" first, then NAME=value).
inline HarnessRun run_harness(const std::vector<std::string>& input, const std::filesystem::path& data_home,
                              const std::string& extra_env = "") {
    TempDir io;
    {
        std::ofstream in(io.path() / "in.txt");
        for (const auto& l : input) in << l << '\n';
    }
    std::string cmd = "env " + extra_env + " XDG_DATA_HOME='" + data_home.string() + "' '" + CORVANE_HEADLESS_EXE +
                      "' < '" + (io.path() / "in.txt").string() + "' > '" + (io.path() / "out.txt").string() +
                      "' 2> '" + (io.path() / "err.txt").string() + "'";
    HarnessRun run;
    int rc = std::system(cmd.c_str());
    run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream out(io.path() / "out.txt");
    for (std::string line; std::getline(out, line);) {
        Json j = Json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        if (j.contains("id") && j.contains("ok")) run.answers[j["id"].get<std::uint64_t>()] = j;
        run.lines.push_back(std::move(j));
    }
    std::ifstream err(io.path() / "err.txt");
    run.stderr_text.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return run;
}

}  // namespace corvane_test
