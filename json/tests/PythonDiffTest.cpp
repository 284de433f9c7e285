// Differential test: documents made by a Python peer are parsed and printed
// by the library, and Python's json module checks that the printed trees
// hold the same values and number kinds as the originals.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cJSON.h"
#include "qg_testing/TestPaths.h"

namespace {

const std::string kPeer = std::string(QG_SOURCE_DIR) + "/json/tests/json_diff.py";

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Appends to output rather than replacing it, with error messages merged in so that a failed
// assertion can show them. The result is the wait status from pclose, not the plain exit code
// (exit 1 arrives as 256), so compare it with 0 only; -1 means the command could not be started.
int RunCommand(const std::string& command, std::string& output)
{
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) output.append(buf, n);
    return pclose(p);
}

// Returns bare file names in the order of the directory, which is not sorted. A folder that cannot
// be opened gives an empty list.
std::vector<std::string> Documents(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
    }
    if (d != nullptr) closedir(d);
    return names;
}

class PythonDiff : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array. Each
        // test gets a folder of its own, so parallel runs do not collide.
        char tmpl[] = "/tmp/qgjson_diff_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        std::string out;
        RunCommand("rm -rf '" + m_dir + "'", out);
    }
    std::string m_dir;
};

TEST_P(PythonDiff, PrintedTreesMatchPythonsReading)
{
    const bool formatted = GetParam();
    std::string output;
    const std::string python = QG_PYTHON;
    ASSERT_EQ(RunCommand(python + " " + kPeer + " gen " + m_dir + " 400 " + (formatted ? "11" : "7"), output), 0) << output;
    std::vector<std::string> names = Documents(m_dir);
    // Without this check an empty folder would skip the loop and leave nothing to compare.
    ASSERT_EQ(names.size(), 400u);
    for (const std::string& name : names) {
        std::string text = ReadFile(m_dir + "/" + name);
        cJSON* tree = cJSON_Parse(text.c_str());
        if (tree == nullptr) continue;  // the peer reports the missing print
        char* printed = formatted ? cJSON_Print(tree) : cJSON_PrintUnformatted(tree);
        ASSERT_NE(printed, nullptr) << name;
        // The printed text goes beside its source, "x.json" to "x.out". The temporary stream
        // closes at the end of this statement, so the file is complete before the peer reads it.
        std::ofstream(m_dir + "/" + name.substr(0, name.size() - 5) + ".out", std::ios::binary) << printed;
        free(printed);
        cJSON_Delete(tree);
    }
    // Drops the messages of the gen run, so a failure shows only those of compare.
    output.clear();
    EXPECT_EQ(RunCommand(python + " " + kPeer + " compare " + m_dir, output), 0) << output;
}

// Runs the test once for each layout: false is compact, true is formatted.
INSTANTIATE_TEST_SUITE_P(Layouts, PythonDiff, ::testing::Values(false, true));

}  // namespace
