#pragma once
// The recorded outputs of the engine's processors and stages, for tests that compare against
// them bit for bit: one 64-bit hash per named output (bits_hash.hpp), all kept in
// tests/data/recorded_outputs.txt as "<hex value> <table>/<output name>" lines.
//
// Re-recording, after a change of the maths that is meant (never to make a test pass):
//     make record-outputs
// runs the recording tests with VELMORA_RECORD_OUTPUTS=1, in which each table's values are
// replaced by what the run gives (a name met twice in the run must give the same value twice);
// `git diff tests/data/recorded_outputs.txt` then shows which outputs changed.

#include "support/bits_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class RecordedOutputs {
public:
    /// The values of `table` (the test's name for its group of outputs).
    explicit RecordedOutputs(std::string table) : table_(std::move(table)) {
        const char* flag = std::getenv("VELMORA_RECORD_OUTPUTS");
        recording_ = flag != nullptr && std::string(flag) == "1";
        std::ifstream in(path());
        for (std::string line; std::getline(in, line);) lines_.push_back(line);
    }
    ~RecordedOutputs() {
        if (recording_) save();
    }
    RecordedOutputs(const RecordedOutputs&) = delete;
    RecordedOutputs& operator=(const RecordedOutputs&) = delete;

    bool recording() const { return recording_; }

    /// The recorded value of output `name`, none when there is none.
    std::optional<std::uint64_t> want(const std::string& name) const {
        const std::string key = table_ + "/" + name;
        for (const std::string& line : lines_) {
            const std::size_t space = line.find(' ');
            if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
            if (line.compare(space + 1, std::string::npos, key) == 0)
                return std::stoull(line.substr(0, space), nullptr, 16);
        }
        return std::nullopt;
    }

    /// Whether output `name` gave its recorded value `got`. A test failure (naming the output)
    /// when not; when recording, `got` becomes the value instead.
    bool matches(const std::string& name, std::uint64_t got) {
        if (recording_) {
            const auto [it, fresh] = recorded_.emplace(name, got);
            if (fresh) order_.push_back(name);
            if (it->second != got) {
                ADD_FAILURE() << table_ << "/" << name << " gave " << hex(it->second) << " and then " << hex(got)
                              << " in one run: nothing recorded";
                failed_ = true;
            }
            return true;
        }
        const auto w = want(name);
        if (!w) {
            ADD_FAILURE() << "no recorded output " << table_ << "/" << name << " in " << path()
                          << " (make record-outputs records it)";
            return false;
        }
        if (*w == got) return true;
        ADD_FAILURE() << table_ << "/" << name << " changed: " << hex(got) << ", recorded " << hex(*w);
        return false;
    }

    /// As matches, reporting nothing on a mismatch (for a test that tells which part changed).
    bool same(const std::string& name, std::uint64_t got) {
        if (recording_) return matches(name, got);
        const auto w = want(name);
        return w && *w == got;
    }

private:
    static std::string path() { return std::string(TEST_DATA_DIR) + "/recorded_outputs.txt"; }

    // This table's lines replaced by the values of this run, in the order met, where the
    // table's first line was (at the end for a new table); other lines kept as they were.
    void save() const {
        if (failed_ || ::testing::Test::HasFailure()) {
            std::fprintf(stderr, "recorded outputs: %s not recorded, the run failed\n", table_.c_str());
            return;
        }
        const std::string prefix = " " + table_ + "/";
        std::ostringstream fresh;
        for (const std::string& name : order_) fresh << hex(recorded_.at(name)) << " " << table_ << "/" << name << "\n";
        std::ostringstream out;
        bool placed = false;
        for (const std::string& line : lines_) {
            const std::size_t space = line.find(' ');
            const bool ours = !line.empty() && line[0] != '#' && space != std::string::npos &&
                              line.compare(space, prefix.size(), prefix) == 0;
            if (!ours) {
                out << line << "\n";
            } else if (!placed) {
                out << fresh.str();
                placed = true;
            }
        }
        if (!placed) out << fresh.str();
        std::ofstream(path(), std::ios::trunc) << out.str();
        std::fprintf(stderr, "recorded outputs: %s, %zu values written to %s\n", table_.c_str(), order_.size(),
                     path().c_str());
    }

    std::string table_;
    bool recording_ = false;
    bool failed_ = false;
    std::vector<std::string> lines_;
    std::map<std::string, std::uint64_t> recorded_;
    std::vector<std::string> order_;
};

}  // namespace testsupport
