// A run's edges, as a host, a terminal, a disk or odd files present them: a
// reader of standard output that goes away, a full disk under standard output,
// hang-up and quit signals mid-render, a file-size limit, a scratch write that
// fails mid-render, a header that lies about its length, an output folder that
// holds the inputs, a link where a stem goes, a FIFO named like a tap, and
// byte-identical files for identical runs. Each case runs the built runvale on
// a small generated project with a temporary directory of its own, which must
// be empty when the run has ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#define VARNEL_TEST_FAILING_WRITES 1
#endif

#include "inputs/fixtures.h"
#include "scripts/demo_project.h"
#include "support/audio_files.h"
#include "support/scratch_test.h"
#include "support/spawn.h"

extern char** environ;

using namespace varnel;
using namespace varnel::demo;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kRate = 8000;

// What the child's standard output is, and what the test does to it.
enum class Output {
    Captured,         // a pipe read to its end
    DevFull,          // /dev/full: every write fails
    ClosedMidRender,  // a pipe closed once a render progress line has arrived
    SignalMidRender,  // a pipe; the case's signal is sent once a render progress line has arrived
};

struct Child {
    bool exited = false;
    int status = -1;  // exit status when exited
    int signal = 0;   // terminating signal otherwise
    bool hung = false;
    std::string out, err;
    long peak_kb = 0;
    bool scratch_seen = false;  // a scratch folder existed when the signal was sent
};

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    return names;
}

// A channel progress line of a render that is under way: a scratch folder
// exists once a channel has reported a unit, and the last line is not reached.
bool mid_render(const std::string& line) {
    static const std::regex re(R"(varnel-progress-json: \{"v":1,"phase":"render","completed":(\d+),"total":(\d+)\})");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return false;
    const int64_t done = std::stoll(m[1]), total = std::stoll(m[2]);
    return done >= 2 && done < total - 4;
}

// Runs runvale in `cwd` with TMPDIR = `tmpdir`, after `in_child` (when given)
// has run in the child. A child that writes nothing for a minute is taken as
// hung and killed, so a blocked run fails instead of stalling the suite.
Child run_runvale(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& tmpdir, Output output,
                  int signal = 0, void (*in_child)() = nullptr) {
    std::vector<std::string> env_text{"TMPDIR=" + tmpdir.string()};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TMPDIR=", 0) != 0) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = runvale_path();
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err_path = (cwd / "stderr.txt").string();
    const std::string dir = cwd.string();

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        // Default actions and no blocked signal, whatever this test process
        // chose; no core file for SIGQUIT.
        for (int sig : {SIGPIPE, SIGHUP, SIGQUIT, SIGINT, SIGTERM, SIGXFSZ, SIGXCPU, SIGABRT}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        close(fds[0]);
        const int out_fd = output == Output::DevFull ? open("/dev/full", O_WRONLY) : fds[1];
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in_fd = open("/dev/null", O_RDONLY);
        if (out_fd < 0 || err_fd < 0 || in_fd < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        dup2(in_fd, 0);
        if (in_child) in_child();
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);

    Child c;
    std::string pending;
    bool open_end = true, acted = false;
    while (open_end) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 60000) == 0) {
            c.hung = true;
            kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        c.out.append(buf, static_cast<std::size_t>(n));
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; !acted && (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            if (!mid_render(pending.substr(0, nl))) continue;
            acted = true;
            if (output == Output::ClosedMidRender) {
                close(fds[0]);
                open_end = false;
            } else if (output == Output::SignalMidRender) {
                for (const auto& name : entries(tmpdir))
                    if (name.rfind("varnel-c14-", 0) == 0) c.scratch_seen = true;
                kill(pid, signal);
            }
        }
    }
    if (open_end) close(fds[0]);

    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    c.exited = WIFEXITED(st);
    c.status = c.exited ? WEXITSTATUS(st) : -1;
    c.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
#if defined(__APPLE__)
    c.peak_kb = ru.ru_maxrss / 1024;
#else
    c.peak_kb = ru.ru_maxrss;
#endif
    c.err = slurp(err_path);
    fs::remove(err_path);
    return c;
}

// Writes `audio` as 16-bit FLAC whose header claims `frames` frames.
void write_lying_flac(const std::string& path, const AudioBuffer& audio, int64_t frames) {
    write_audio(path, audio, kRate, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    claim_flac_frames(path, frames);
}

struct Project {
    fs::path dir;
    fs::path tmp;
    DemoTaps demo;
    std::string p(const std::string& rel) const { return (dir / rel).string(); }
};

// The entries of a folder with their size and a hash of the bytes of their
// files; links show their targets, anything else its kind.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string& seen = files[e.path().filename().string()];
        if (e.is_symlink())
            seen = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) {
            const std::string bytes = slurp(e.path().string());
            seen = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
        } else
            seen = "(not a file)";
    }
    return files;
}

struct Edge {
    const char* name;
    double seconds;
    std::function<void(Project&)> prepare;
    std::vector<std::string> args;
    Output output;
    int signal;
    std::function<void(const Project&, const Child&)> check;
    bool long_tmpdir = false;
    void (*in_child)() = nullptr;  // run in the child before runvale starts
};

void PrintTo(const Edge& edge, std::ostream* os) { *os << edge.name; }

const std::vector<std::string> kRun = {"--mix", "mix/Song.wav", "--taps", "taps", "--out", "out"};

std::vector<std::string> run_args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = kRun;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

void expect_output_error(const Project& pr, const Child& c, const std::string& reason) {
    EXPECT_TRUE(c.exited) << "signal " << c.signal;
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "error: cannot write to standard output: " + reason + "\n");
    EXPECT_FALSE(fs::exists(pr.dir / "out"));
}

// A file-size limit small enough for standard error, not for a scratch file.
void limit_file_size() {
    const struct rlimit limit = {256 << 10, 256 << 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
}

#if VARNEL_TEST_FAILING_WRITES
// From here on, in this process and the program it runs, a positioned write
// (pwrite) anywhere but at the start of its file fails with ENOSPC, as on a
// full disk: a scratch array takes its first stem's row and refuses the next.
void fail_positioned_writes_past_the_start() {
#if defined(__x86_64__)
    constexpr __u32 kArch = AUDIT_ARCH_X86_64;
#else
    constexpr __u32 kArch = AUDIT_ARCH_AARCH64;
#endif
    constexpr __u32 kPosition = offsetof(seccomp_data, args[3]);  // little-endian: low half first
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kPosition),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kPosition + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSPC),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(126);
}
#endif

// A run that a scratch file failed: status 1 and one line saying what failed
// on which of the render's scratch files, and no stem written.
std::function<void(const Project&, const Child&)> scratch_failure(const std::string& failed,
                                                                  const std::string& rest) {
    return [=](const Project& pr, const Child& c) {
        EXPECT_TRUE(c.exited) << "signal " << c.signal;
        EXPECT_EQ(c.status, 1);
        const std::string prefix = "file-system error: cannot " + failed + " scratch file '" + pr.tmp.string();
        ASSERT_TRUE(c.err.starts_with(prefix)) << c.err;
        EXPECT_TRUE(std::regex_match(c.err.substr(prefix.size()), std::regex("/varnel-c14-[A-Za-z0-9]{6}/" + rest)))
            << c.err;
        EXPECT_FALSE(fs::exists(pr.dir / "out") && !entries(pr.dir / "out").empty());
    };
}

void expect_signal_death(const Project& pr, const Child& c, int sig) {
    EXPECT_TRUE(c.scratch_seen);
    EXPECT_EQ(c.signal, sig) << "status " << c.status << ": " << c.err;
    EXPECT_FALSE(fs::exists(pr.dir / "out"));
}

void expect_pass(const Child& c) {
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("null residual: "), std::string::npos);
    EXPECT_TRUE(c.out.ends_with("PASS\n")) << c.out;
}

// A FIFO in place of the project's file `rel`.
std::function<void(Project&)> fifo_at(const std::string& rel) {
    return [rel](Project& pr) {
        fs::remove(pr.p(rel));
        ASSERT_EQ(mkfifo(pr.p(rel).c_str(), 0644), 0);
    };
}

// The input `rel` refused before it was opened: at once, nothing written.
std::function<void(const Project&, const Child&)> refused_unopened(const std::string& rel) {
    return [rel](const Project& pr, const Child& c) {
        EXPECT_FALSE(c.hung);
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.err, "Error opening '" + rel + "': not a regular file\n");
        EXPECT_FALSE(fs::exists(pr.dir / "out"));
    };
}

// Peak memory of a run whose input claims 200 million frames (3.2 GB as
// 64-bit stereo): the run must stay near what the real frames need.
constexpr long kLyingPeakLimitKb = 400 * 1024;
constexpr int64_t kClaimedFrames = 200'000'000;

const std::vector<Edge>& edges() {
    static const std::vector<Edge> table = {
        {"ReaderOfStandardOutputGoesAway", 20.0, nullptr, run_args({"--progress-json"}), Output::ClosedMidRender, 0,
         [](const Project& pr, const Child& c) { expect_output_error(pr, c, "Broken pipe"); }},
        {"StandardOutputOnAFullDisk", 3.0, nullptr, run_args(), Output::DevFull, 0,
         [](const Project& pr, const Child& c) { expect_output_error(pr, c, "No space left on device"); }},
        {"HelpOnAFullDisk", 0.0, nullptr, {"--help"}, Output::DevFull, 0,
         [](const Project& pr, const Child& c) { expect_output_error(pr, c, "No space left on device"); }},
        {"HangUpMidRender", 20.0, nullptr, run_args({"--progress-json"}), Output::SignalMidRender, SIGHUP,
         [](const Project& pr, const Child& c) { expect_signal_death(pr, c, SIGHUP); }},
        {"QuitMidRender", 20.0, nullptr, run_args({"--progress-json"}), Output::SignalMidRender, SIGQUIT,
         [](const Project& pr, const Child& c) { expect_signal_death(pr, c, SIGQUIT); }},
        {"TerminateWithALongTemporaryPath", 20.0, nullptr, run_args({"--progress-json"}), Output::SignalMidRender,
         SIGTERM, [](const Project& pr, const Child& c) { expect_signal_death(pr, c, SIGTERM); }, true},
        {"FileSizeLimit", 3.0, nullptr, run_args(), Output::Captured, 0,
         scratch_failure("create", R"(support\.dat' of \d+ bytes: File too large\n)"), false, limit_file_size},
#if VARNEL_TEST_FAILING_WRITES
        {"ScratchWriteFailsMidRender", 3.0, nullptr, run_args(), Output::Captured, 0,
         scratch_failure("write", R"(support\.dat': No space left on device\n)"), false,
         fail_positioned_writes_past_the_start},
#endif
        {"TapHeaderClaimsFarMoreFrames", 3.0,
         [](Project& pr) {
             fs::remove(pr.p("taps/Bass.wav"));
             write_lying_flac(pr.p("taps/Bass.flac"), pr.demo.taps[1], kClaimedFrames);
         },
         run_args({"--no-report"}), Output::Captured, 0,
         [](const Project&, const Child& c) {
             expect_pass(c);
             EXPECT_LT(c.peak_kb, kLyingPeakLimitKb);
         }},
        {"MixHeaderClaimsFarMoreFrames", 3.0,
         [](Project& pr) {
             fs::remove(pr.p("mix/Song.wav"));
             write_lying_flac(pr.p("mix/Song.flac"), pr.demo.mix, kClaimedFrames);
         },
         {"--mix", "mix/Song.flac", "--taps", "taps", "--out", "out", "--no-report"}, Output::Captured, 0,
         [](const Project&, const Child& c) {
             expect_pass(c);
             EXPECT_LT(c.peak_kb, kLyingPeakLimitKb);
         }},
        {"OutputFolderIsTheTapsFolder", 3.0, nullptr, {"--mix", "mix/Song.wav", "--taps", "taps", "--out", "./taps/"},
         Output::Captured, 0,
         [](const Project& pr, const Child& c) {
             EXPECT_EQ(c.status, 1);
             EXPECT_EQ(c.err, "the output folder would overwrite an input file: taps/Bass.wav; choose another --out\n");
         }},
        {"OutputFolderIsTheMixFolderThroughALink", 3.0,
         [](Project& pr) {
             fs::copy_file(pr.p("taps/Keys.wav"), pr.p("taps/Song.wav"));
             fs::create_directory_symlink("mix", pr.dir / "mixes");
         },
         {"--mix", "mix/Song.wav", "--taps", "taps", "--out", "mixes"}, Output::Captured, 0,
         [](const Project& pr, const Child& c) {
             EXPECT_EQ(c.status, 1);
             EXPECT_EQ(c.err, "the output folder would overwrite an input file: mix/Song.wav; choose another --out\n");
         }},
        {"LinkWhereAStemGoes", 3.0,
         [](Project& pr) {
             std::ofstream(pr.p("notes.txt")) << "my notes\n";
             fs::create_directory(pr.dir / "out");
             fs::create_symlink("../notes.txt", pr.dir / "out" / "Bass.wav");
         },
         run_args({"--no-report"}), Output::Captured, 0,
         [](const Project& pr, const Child& c) {
             expect_pass(c);
             EXPECT_EQ(slurp(pr.p("notes.txt")), "my notes\n");
             EXPECT_FALSE(fs::is_symlink(pr.dir / "out" / "Bass.wav"));
             EXPECT_EQ(read_audio(pr.p("out/Bass.wav")).cols(), pr.demo.mix.cols());
         }},
        {"FifoNamedLikeATap", 3.0, fifo_at("taps/Bass.wav"), run_args(), Output::Captured, 0,
         refused_unopened("taps/Bass.wav")},
        {"FifoNamedLikeTheMix", 3.0, fifo_at("mix/Song.wav"), run_args(), Output::Captured, 0,
         refused_unopened("mix/Song.wav")},
    };
    return table;
}

// A fresh folder per case, named after it.
class Edges : public ::testing::TestWithParam<Edge> {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("varnel-edges-" + std::to_string(::getpid()) + "-" + GetParam().name);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_P(Edges, EndsCleanly) {
    const Edge& edge = GetParam();
    Project pr{dir, dir / "tmp", {}};
    if (edge.long_tmpdir)
        for (int i = 0; i < 5; ++i) pr.tmp /= std::string(220, static_cast<char>('a' + i));
    ASSERT_GE(pr.tmp.string().size(), edge.long_tmpdir ? 1024u : 1u);
    fs::create_directories(pr.tmp);
    if (edge.seconds > 0) pr.demo = write_demo_project(dir.string(), kRate, edge.seconds, 3);
    if (edge.prepare) edge.prepare(pr);
    const auto taps_before = edge.seconds > 0 ? snapshot(dir / "taps") : std::map<std::string, std::string>{};
    const auto mix_before = edge.seconds > 0 ? snapshot(dir / "mix") : std::map<std::string, std::string>{};

    const Child c = run_runvale(edge.args, dir, pr.tmp, edge.output, edge.signal, edge.in_child);
    edge.check(pr, c);

    // Nothing left behind, and the inputs as they were.
    EXPECT_EQ(entries(pr.tmp), std::vector<std::string>{});
    if (fs::exists(dir / "out")) {
        for (const auto& name : entries(dir / "out")) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
    if (edge.seconds > 0) {
        EXPECT_EQ(snapshot(dir / "taps"), taps_before);
        EXPECT_EQ(snapshot(dir / "mix"), mix_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Run, Edges, ::testing::ValuesIn(edges()),
                         [](const ::testing::TestParamInfo<Edge>& info) { return std::string(info.param.name); });

// Two runs of the same project, in different seconds, write the same bytes.
using IdenticalRuns = ScratchTest;

TEST_F(IdenticalRuns, WriteByteIdenticalFiles) {
    write_demo_project(dir.string(), kRate, 3.0, 3);
    fs::create_directories(dir / "tmp");
    std::map<std::string, std::string> files[2];
    for (int run = 0; run < 2; ++run) {
        if (run == 1) {
            const std::time_t first = std::time(nullptr);
            while (std::time(nullptr) == first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string out = "out" + std::to_string(run);
        const Child c = run_runvale({"--mix", "mix/Song.wav", "--taps", "taps", "--out", out, "--no-report"}, dir,
                                    dir / "tmp", Output::Captured);
        ASSERT_EQ(c.status, 0) << c.err;
        files[run] = snapshot(dir / out);
    }
    ASSERT_EQ(files[0].size(), 3u);
    EXPECT_TRUE(files[0] == files[1]) << "the stem files differ between identical runs";
}

}  // namespace
