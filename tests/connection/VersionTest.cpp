// Semantic versions: our grammar, printing, and an order checked against npm's semver.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvio/device/Version.hpp"

using zel::Version;
using Type = Version::PreReleaseType;

TEST(Version, ParsesAndPrints) {
    // One accepted text with its expected parts and both printed forms; number is an int so that
    // -1 can stand outside the 16-bit range of real numbers.
    struct Case {
        const char* text;
        unsigned major, minor, patch;
        Type type;
        int number;  // -1: none
        const char* build;
        const char* printed;
        const char* semver;
    };
    const Case cases[] = {
        {"1.2.3", 1, 2, 3, Type::NONE, -1, "", "1.2.3", "1.2.3"},
        {"1.2.3+build.7", 1, 2, 3, Type::NONE, -1, "build.7", "1.2.3+build.7", "1.2.3"},
        {"1.2.3-BETA.2", 1, 2, 3, Type::BETA, 2, "", "1.2.3-beta.2", "1.2.3-beta.2"},  // word in any case, printed lower
        {"0.0.26-beta", 0, 0, 26, Type::BETA, -1, "", "0.0.26-beta", "0.0.26-beta"},
        {"2.1.0-rc.4+a+b", 2, 1, 0, Type::RC, 4, "a+b", "2.1.0-rc.4+a+b", "2.1.0-rc.4"},  // build info after the first '+'
        {"007.08.0009", 7, 8, 9, Type::NONE, -1, "", "7.8.9", "7.8.9"},                   // leading zeros accepted, not printed
        {"65535.0.0-Alpha.65535", 65535, 0, 0, Type::ALPHA, 65535, "", "65535.0.0-alpha.65535", "65535.0.0-alpha.65535"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Version v(c.text);
        EXPECT_EQ(v.getMajor(), c.major);
        EXPECT_EQ(v.getMinor(), c.minor);
        EXPECT_EQ(v.getPatch(), c.patch);
        EXPECT_EQ(v.getPreReleaseType(), c.type);
        // The -1 marker becomes "no number"; 0 would count as a number, so beta and beta.0 differ.
        EXPECT_EQ(v.getPreReleaseNumber().has_value(), c.number >= 0);
        if(c.number >= 0) {
            EXPECT_EQ(*v.getPreReleaseNumber(), c.number);
        }
        EXPECT_EQ(v.getBuildInfo(), c.build);
        EXPECT_EQ(v.toString(), c.printed);
        // The semver text drops build info: 1.2.3+build.7 becomes 1.2.3 here but keeps its suffix
        // in toString().
        EXPECT_EQ(v.toStringSemver(), c.semver);
    }
}

TEST(Version, RejectsOutsideTheGrammar) {
    const char* bad[] = {
        "1.2",            // too short
        "1.2.3.4",        // a fourth number
        "v1.2.3",         // a leading letter
        "1.2.3-alpha4",   // number glued to the word
        "1.2.3-dev",      // unknown word
        "1.2.70000",      // above 16 bits
        "1.2.3-",         // dash without word
        "1.2.3-rc.",      // dot without number
        "1..3",           // empty number
        "",               //
        "+1.2.3",         // only build info
        "1.2+.3.4",       // build info does not rescue an invalid version
        "1.2.3-rc.1.2",   // more than one pre-release number
        " 1.2.3",         // blanks are not skipped
        "1.2.3-alpha.-1", // signed number
    };
    for(const char* text : bad) {
        try {
            Version v(text);
            ADD_FAILURE() << "accepted " << text;
        } catch(const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid version string") << text;
        }
    }
}

TEST(Version, BuiltFromNumbers) {
    // 65536 is 0x10000, whose low 16 bits are 0. The numeric constructor wraps where the text
    // constructor throws, as for 1.2.70000.
    EXPECT_EQ(Version(65536, 1, 2).toString(), "0.1.2");  // low 16 bits only
    // With Type::NONE the number 5 is dropped at construction; if it were kept, this value could
    // print or compare differently from a plain 1.0.0.
    const Version noneWithNumber(1, 0, 0, Type::NONE, 5);
    EXPECT_EQ(noneWithNumber.toString(), "1.0.0");
    EXPECT_FALSE(noneWithNumber.getPreReleaseNumber());
    EXPECT_EQ(noneWithNumber, Version(1, 0, 0));
    EXPECT_EQ(Version(0, 0, 12, Type::RC, 3, "x").toString(), "0.0.12-rc.3+x");
    try {
        // The grid further down uses the type values 0 to 3, so 4 is the first one past them.
        Version v(1, 0, 0, static_cast<Type>(4));
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid pre-release type");
    }
    EXPECT_THROW(zel::convertPreReleaseToSemver(static_cast<Type>(4)), std::invalid_argument);
    EXPECT_EQ(static_cast<int>(zel::convertPreReleaseToSemver(Type::RC)), 2);
}

TEST(Version, CopiesAreIndependentValues) {
    Version a("1.2.3-rc.1+x");
    Version b = a;
    a = Version("2.0.0");
    EXPECT_EQ(b.toString(), "1.2.3-rc.1+x");
    EXPECT_EQ(a.toString(), "2.0.0");
}

// Every version below, in ascending order; neighbours with equal precedence share a group.
const std::vector<std::vector<const char*>> Ordered = {
    {"0.0.1"},
    {"0.0.12-alpha"},
    {"0.0.12"},
    {"1.0.0-alpha", "1.0.0-ALPHA"},
    {"1.0.0-alpha.1"},
    {"1.0.0-alpha.2"},
    {"1.0.0-alpha.10"},  // numbers compare as numbers
    {"1.0.0-beta"},
    {"1.0.0-beta.0"},
    {"1.0.0-rc.1"},
    {"1.0.0", "1.0.0+a", "1.0.0+b"},  // build info does not order
    {"1.0.1-rc"},
    {"1.0.1"},
    {"1.2.0"},
    {"1.10.0"},
    {"2.0.0-alpha.65535"},
    {"2.0.0"},
    {"65535.65535.65535"},
};

TEST(Version, OrderFollowsTable) {
    for(std::size_t i = 0; i < Ordered.size(); ++i) {
        for(std::size_t j = 0; j < Ordered.size(); ++j) {
            for(const char* a : Ordered[i]) {
                for(const char* b : Ordered[j]) {
                    const Version va(a), vb(b);
                    // The group index is the expected rank. Both loops cover the full table, so
                    // each pair is tested in both directions, and i == j includes a version
                    // against itself: for it < must be false and == true.
                    EXPECT_EQ(va < vb, i < j) << a << " < " << b;
                    EXPECT_EQ(va == vb, i == j) << a << " == " << b;
                }
            }
        }
    }
}

// The independent oracle: npm's semver compares every pair of canonical texts we print.
TEST(Version, OrderMatchesNpmSemver) {
    const std::filesystem::path tools = ZEL_TEST_TOOLS;
    // The package file is looked up first, so node is not started when the package is absent.
    // GTEST_SKIP returns from the test, and nothing below runs.
    if(!std::filesystem::exists(tools / "node_modules" / "semver" / "package.json") || std::system("node --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "npm semver not installed in " << tools << "; the table test covers the order";
    }
    // 21 texts from the table and 96 from the grid (3 majors * 2 patches * (3 kinds * 5 numbers +
    // 1)) give 117 versions and 13689 ordered pairs.
    std::vector<Version> versions;
    for(const auto& group : Ordered)
        for(const char* text : group) versions.emplace_back(text);
    // A denser grid too: every combination of small numbers and pre-release kinds.
    for(unsigned major : {0u, 1u, 10u})
        for(unsigned patch : {0u, 2u})
            for(int type = 0; type <= 3; ++type)
                for(int number : {-1, 0, 1, 9, 10}) {
                    // Kind 3 is added once for each major and patch, without a number; the other
                    // kinds take all five choices.
                    if(type == 3 && number >= 0) continue;
                    std::optional<std::uint16_t> n;
                    if(number >= 0) n = static_cast<std::uint16_t>(number);
                    versions.emplace_back(major, 1, patch, static_cast<Type>(type), n);
                }

    const auto dir = std::filesystem::temp_directory_path() / ("zel_semver_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner block closes both streams at its end, which flushes the files before node
        // reads them.
        std::ofstream list(dir / "versions.txt");
        // The canonical text goes to semver: 1.0.0-ALPHA is written as 1.0.0-alpha, since semver
        // compares letters by case.
        for(const auto& v : versions) list << v.toString() << "\n";
        std::ofstream script(dir / "compare.js");
        // string() gives the bare path for the single quotes added here; streaming the path itself
        // would add double quotes. The script prints one result for each ordered pair, a in the
        // outer loop and b in the inner one, as the reading loops below expect, or exits with 1 at
        // a text semver does not accept.
        script << "const semver = require(" << (tools / "node_modules" / "semver").string().insert(0, "'").append("'") << ");\n"
               << "const v = require('fs').readFileSync(process.argv[2], 'utf8').trim().split('\\n');\n"
               << "for (const a of v) { if (!semver.valid(a)) { console.log('invalid ' + a); process.exit(1); } }\n"
               << "let out = [];\n"
               << "for (const a of v) for (const b of v) out.push(semver.compare(a, b));\n"
               << "console.log(out.join(' '));\n";
    }
    const std::string command = "node " + (dir / "compare.js").string() + " " + (dir / "versions.txt").string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while(std::size_t n = fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
    // The pipe is read to its end first, so node is not stopped by a full or closed pipe; pclose
    // then waits for it and returns its status.
    ASSERT_EQ(pclose(pipe), 0) << output;
    std::filesystem::remove_all(dir);

    std::istringstream in(output);
    for(const auto& a : versions) {
        for(const auto& b : versions) {
            int expected = 2;
            ASSERT_TRUE(in >> expected);
            // The three-way result uses operator< alone; equality is checked apart and has to
            // agree with a result of 0, as for 1.0.0+a and 1.0.0+b.
            const int ours = a < b ? -1 : (b < a ? 1 : 0);
            EXPECT_EQ(ours, expected) << a.toString() << " vs " << b.toString();
            EXPECT_EQ(a == b, expected == 0) << a.toString() << " vs " << b.toString();
        }
    }
}
