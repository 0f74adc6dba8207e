// A nearly full disk under the output folder. Stems written side by side share
// out the free space, while one writer places each stem over its old file
// before writing the next; whatever the number of writers, the delivery must
// end as one writer's does. The cases run in a child process of the test,
// inside a mount namespace of its own where the disk is a small tmpfs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "c14/resources.h"
#include "core/errors.h"
#include "output/delivery.h"
#include "output/delivery_internal.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Set in the child: the tmpfs the cases run on.
constexpr char kDiskVariable[] = "VARNEL_TEST_SMALL_DISK";

// Runs `command` in a new user and mount namespace where `dir` is a tmpfs of
// `size` (as mount takes it); a status other than 0 without running it when
// the namespace or the mount is not to be had.
testing::Outcome on_small_disk(const std::string& dir, const std::string& size,
                               const std::vector<std::string>& command, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args{
        "-c",
        R"(exec unshare -rm /bin/sh -c 'mount -t tmpfs -o size="$1" tmpfs "$0" || exit 127; shift; exec "$@"' "$@")",
        "sh", dir, size};
    args.insert(args.end(), command.begin(), command.end());
    return testing::spawn("/bin/sh", args, {}, env);
}

// Runs the current test again in a child process on a small disk.
void rerun_on_small_disk(const std::string& size) {
    testing::TempDir dir;
    if (on_small_disk(dir.path, "64k", {"/bin/true"}).status != 0)
        GTEST_SKIP() << "no mount namespace with a tmpfs to be had here";
    const ::testing::TestInfo& self = *::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + self.test_suite_name() + "." + self.name();
    const testing::Outcome child = on_small_disk(dir.path, size, {fs::read_symlink("/proc/self/exe").string(), filter},
                                                 {std::string(kDiskVariable) + "=" + dir.path});
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;
}

// Three mono stems whose sum is the mix exactly, long enough that the memory
// the run's estimate leaves holds several writers at once.
struct Stems {
    static constexpr int64_t sr = 8000;
    static constexpr std::size_t n = 480000;
    static constexpr int64_t nfft = 1 << 19;
    std::vector<std::string> names{"Bass", "Drums", "Keys"};
    StemMap est;
    StemViewMap taps;
    AudioBuffer mix{1, n, 0.0};
    StreamedBandMasks masks{nfft, static_cast<double>(sr), 8};

    Stems() {
        for (std::size_t s = 0; s < names.size(); ++s) {
            AudioBuffer stem(1, n);
            for (std::size_t j = 0; j < n; ++j) {
                stem(0, j) = static_cast<double>(static_cast<int>((j * (s + 3)) % 200) - 100) / 256.0;
                mix(0, j) += stem(0, j);
            }
            est.set(names[s], std::move(stem));
        }
        for (const auto& name : names) taps.set(name, est.at(name).view());
    }
};

// What a delivery left: its lines, its failure, and the files of the folder
// (size and a hash of the bytes).
struct Ending {
    std::string printed, failure;
    std::map<std::string, std::string> files;
    std::size_t writers = 0;  // threads that wrote stems at once
};

// A file's size and a hash of its bytes.
std::string describe(const std::string& bytes) {
    return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
}

std::map<std::string, std::string> files_of(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder))
        files[e.path().filename().string()] = describe(testing::slurp(e.path().string()));
    return files;
}

struct statvfs disk_space(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) throw std::runtime_error("cannot measure " + path);
    return vfs;
}

// The disk, with the stems' previous files in the output folder and a filler
// that leaves a chosen number of bytes free.
struct Disk {
    std::string root, out = root + "/out";

    // The bytes one stem file takes on this disk.
    int64_t stem_bytes() const {
        const std::string probe = root + "/probe.wav";
        const Matrix<float> audio(1, Stems::n, 0.0f);
        write_float_wav(probe, audio.view(), Stems::sr);
        struct stat st {};
        ::stat(probe.c_str(), &st);
        fs::remove(probe);
        return static_cast<int64_t>(st.st_blocks) * 512;
    }

    // `free` is rounded down to whole blocks of the disk.
    void prepare(const std::map<std::string, std::string>& previous, int64_t free) const {
        fs::remove_all(out);
        fs::remove(root + "/filler");
        fs::create_directories(out);
        for (const auto& [name, bytes] : previous) std::ofstream(out + "/" + name, std::ios::binary) << bytes;
        const struct statvfs vfs = disk_space(root);
        const auto block = static_cast<int64_t>(vfs.f_frsize);
        free -= free % block;
        const int64_t fill = static_cast<int64_t>(vfs.f_bavail) * block - free;
        ASSERT_GE(fill, 0);
        std::ofstream(root + "/filler", std::ios::binary) << std::string(static_cast<std::size_t>(fill), '\0');
        ASSERT_EQ(static_cast<int64_t>(disk_space(root).f_bavail) * block, free);
    }

    // Delivers with `cpus` logical CPUs, with or without the report. The
    // process's resident memory is taken as none, so that the writers the
    // memory allows do not depend on the build (a sanitizer's shadow memory).
    Ending deliver(const Stems& s, int64_t cpus, bool with_report) const {
        set_machine_probes({{}, {}, [cpus] { return cpus; }, [] { return int64_t{0}; }});
        Args args;
        args.out = out;
        args.no_report = !with_report;
        Ending e;
        const DeliveryInputs inputs{s.est, s.taps, s.names, Stems::sr, s.mix.view(), &s.masks, Stems::nfft, -140.0};
        e.writers = plan_delivery(args, inputs, false).writers;
        std::ostringstream printed;
        auto* const stdout_buffer = std::cout.rdbuf(printed.rdbuf());
        try {
            write_render_outputs(args, inputs);
        } catch (const FileSystemError& error) {
            e.failure = error.what();
        }
        std::cout.rdbuf(stdout_buffer);
        set_machine_probes({});
        e.printed = printed.str();
        e.files = files_of(out);
        return e;
    }
};

TEST(FullDisk, DeliveryEndsAsWithOneWriter) {
    const char* root = std::getenv(kDiskVariable);
    if (!root) return rerun_on_small_disk("16m");

    const Stems stems;
    const Disk disk{root};
    const int64_t B = disk.stem_bytes();
    struct Case {
        const char* what;
        std::string previous;  // the bytes of each stem's previous file
        int64_t free;
        bool with_report;
        std::size_t placed;  // stems one writer places
    } cases[] = {
        // Each stem placed frees about what the next one takes: all are placed.
        {"previous stems as large", std::string(static_cast<std::size_t>(B) - 4096, 'x'), B + B / 2, false, 3},
        // Small previous stems: the third stem does not fit.
        {"previous stems small", "old", 2 * B + B / 2, false, 2},
        // The same with a report, which a failed delivery never prints.
        {"previous stems small, with a report", "old", 2 * B + B / 2, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> previous;
        for (const auto& name : stems.names) previous[name + ".wav"] = c.previous;
        disk.prepare(previous, c.free);
        const Ending one = disk.deliver(stems, 1, c.with_report);
        // Four CPUs: three usable, a writer for each stem.
        disk.prepare(previous, c.free);
        const Ending several = disk.deliver(stems, 4, c.with_report);
        EXPECT_EQ(one.writers, 1u);
        EXPECT_EQ(several.writers, 3u);
        EXPECT_EQ(several.printed, one.printed);
        EXPECT_EQ(several.failure, one.failure);
        EXPECT_EQ(several.files, one.files);

        // The stems before the failure are placed and printed, the one that
        // failed is named and keeps its previous file; no temporary is left.
        const std::string old = describe(c.previous);
        for (std::size_t i = 0; i < stems.names.size(); ++i) {
            const std::string& name = stems.names[i];
            EXPECT_EQ(one.printed.find("stem  " + name) != std::string::npos, i < c.placed) << name;
            EXPECT_EQ(one.files.at(name + ".wav") == old, i >= c.placed) << name;
        }
        if (c.placed < stems.names.size()) {
            EXPECT_TRUE(one.failure.starts_with("cannot write " + disk.out + "/" + stems.names[c.placed] + ".wav: "))
                << one.failure;
            EXPECT_EQ(one.printed.find("contamination"), std::string::npos);
        } else {
            EXPECT_EQ(one.failure, "");
        }
        EXPECT_EQ(one.files.size(), stems.names.size());
    }
}

}  // namespace
}  // namespace varnel
