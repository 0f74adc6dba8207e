// Recognising one file under different paths: spellings, links, hard links.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_identity.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

TEST(FirstSharedFile, SpellingsAndLinksOfOneFileAreTheSameFile) {
    const fs::path dir = fs::temp_directory_path() / ("varnel-identity-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "taps");
    fs::create_directories(dir / "out");
    const std::string d = dir.string();
    for (const char* name : {"taps/Bass.wav", "taps/Keys.wav", "out/Other.wav", "elsewhere.wav"})
        std::ofstream(dir / name) << name;
    fs::create_directory_symlink("taps", dir / "alias");
    fs::create_hard_link(dir / "taps/Keys.wav", dir / "out/Keys.wav");
    fs::create_symlink("../taps/Bass.wav", dir / "out/Bass.wav");          // a link in the output folder to an input
    fs::create_symlink("../out/Other.wav", dir / "taps/Other.wav");        // an input that is a link to an output
    fs::create_symlink("../elsewhere.wav", dir / "taps/Linked.wav");       // an input that is a link elsewhere
    fs::create_symlink("../elsewhere.wav", dir / "out/Linked.wav");        // ... and an output linked there too

    const std::vector<std::string> inputs = {d + "/taps/Bass.wav", d + "/taps/Keys.wav", d + "/taps/Other.wav"};
    struct Case {
        std::string output;
        std::vector<std::string> inputs;
        std::string shared;  // the input matched, "" for none
    } cases[] = {
        {d + "/taps/Bass.wav", inputs, inputs[0]},
        {d + "/./taps//Keys.wav", inputs, inputs[1]},
        {d + "/out/../taps/Keys.wav", inputs, inputs[1]},
        {d + "/alias/Bass.wav", inputs, inputs[0]},
        {d + "/out/Keys.wav", inputs, inputs[1]},
        {d + "/out/Bass.wav", inputs, inputs[0]},
        {d + "/out/Other.wav", inputs, inputs[2]},
        {d + "/out/Linked.wav", {d + "/taps/Linked.wav"}, d + "/taps/Linked.wav"},
        {d + "/out/Missing.wav", inputs, ""},
        {d + "/elsewhere.wav", inputs, ""},
        {d + "/taps/Bass.wav", {d + "/taps/Missing.wav"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto shared = first_shared_file({c.output}, c.inputs);
        if (c.shared.empty()) {
            EXPECT_FALSE(shared.has_value()) << shared->second;
        } else {
            ASSERT_TRUE(shared.has_value());
            EXPECT_EQ(shared->first, c.output);
            EXPECT_EQ(shared->second, c.shared);
        }
    }
    // The first output in order decides, then the first input.
    const auto first = first_shared_file({d + "/out/Missing.wav", d + "/out/Keys.wav", d + "/alias/Bass.wav"},
                                         {d + "/taps/Bass.wav", d + "/alias/Keys.wav", d + "/taps/Keys.wav"});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, d + "/out/Keys.wav");
    EXPECT_EQ(first->second, d + "/alias/Keys.wav");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace varnel
