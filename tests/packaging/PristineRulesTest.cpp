// The package's rule files are the shipped defaults, whatever a run of the
// build's program wrote into its program folder. The test changes that folder
// as a run does (the user's own rules) and puts it back: CTest runs it alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "PackageSupport.h"

namespace {

namespace fs = std::filesystem;
using pavise::test::Quote;
using pavise::test::ReadAll;
using pavise::test::Shell;

const fs::path kRulesDir = fs::path(PAVISE_PROGRAM_DIR) / "rules";
const char* const kRuleFiles[] = {"DftIPRule.dat", "IPRule.dat", "AppRule.dat"};

// Writes `file` as `pavisectl rules load` does, from a table in its source form.
void WriteRules(const fs::path& dir, const std::string& table, const fs::path& file) {
    const fs::path source = dir / (file.stem().string() + ".tsv");
    std::ofstream(source) << table;
    const auto loaded = Shell("env -u PAVISE_CIPHER_KEY " + Quote(fs::path(PAVISE_PROGRAM_DIR) / "pavisectl") +
                              " rules load " + Quote(source) + " " + Quote(file));
    ASSERT_EQ(loaded.status, 0) << loaded.out;
}

class PristineRules : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pavise_pristine_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        for (const char* file : kRuleFiles) saved_[file] = ReadAll(kRulesDir / file);
    }
    void TearDown() override {
        for (const auto& [file, bytes] : saved_) std::ofstream(kRulesDir / file, std::ios::binary) << bytes;
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::map<std::string, std::string> saved_;
};

TEST_F(PristineRules, PackageShipsTheDefaultsAfterARunChangedTheProgramFolder) {
    const fs::path resources = fs::path(PAVISE_SOURCE_DIR) / "resources";
    // The defaults as the sources make them.
    const fs::path defaults = dir_ / "defaults";
    fs::create_directories(defaults);
    WriteRules(dir_, ReadAll(resources / "DftIPRule.tsv"), defaults / "DftIPRule.dat");
    WriteRules(dir_, ReadAll(resources / "DftIPRule.tsv"), defaults / "IPRule.dat");
    WriteRules(dir_, ReadAll(resources / "AppRule.tsv"), defaults / "AppRule.dat");

    // A run: python3 allowed always, and the LAN no longer trusted.
    const std::string appRules = ReadAll(resources / "AppRule.tsv");
    const std::string header = appRules.substr(0, appRules.find('\n') + 1);
    WriteRules(dir_, header + "python3\tpython3\tPython\t3.11\t0\t\t1\t1\t1\t1\t0\t0\t0\t\t\t1\t1\n",
               kRulesDir / "AppRule.dat");
    const std::string ipRules = ReadAll(resources / "DftIPRule.tsv");
    const std::size_t firstRule = ipRules.find('\n') + 1;
    WriteRules(dir_, ipRules.substr(0, firstRule) + ipRules.substr(ipRules.find('\n', firstRule) + 1),
               kRulesDir / "IPRule.dat");
    ASSERT_NE(ReadAll(kRulesDir / "AppRule.dat"), ReadAll(defaults / "AppRule.dat"));
    ASSERT_NE(ReadAll(kRulesDir / "IPRule.dat"), ReadAll(defaults / "IPRule.dat"));

    std::string log;
    const fs::path deb = pavise::test::BuildPackage(dir_ / "package", log);
    ASSERT_FALSE(deb.empty()) << log;
    const fs::path root = dir_ / "root";
    ASSERT_EQ(Shell("dpkg-deb -x " + Quote(deb) + " " + Quote(root)).status, 0);
    for (const char* file : kRuleFiles) {
        const std::string shipped = ReadAll(root / "usr/share/pavise/rules" / file);
        EXPECT_FALSE(shipped.empty()) << file;
        EXPECT_EQ(shipped, ReadAll(defaults / file)) << file;
    }
}

}  // namespace
