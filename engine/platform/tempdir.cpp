#include "platform/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "core/errors.h"
#include "platform/signals.h"

namespace varnel {

namespace {

// Registry of live scratch directories (and of single files being written
// elsewhere), readable from a signal handler: fixed storage, no allocation,
// paths written before a slot is published. A slot holds any path a system
// call accepts.
constexpr int kSlots = 64;
constexpr int kPathMax = PATH_MAX;
constexpr int kNames = 16;
constexpr int kNameMax = 64;

// The signals whose default action ends the process and that a host or a
// terminal sends to stop a run.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

enum SlotState : int { kFree = 0, kWriting = 1, kLive = 2, kRemoving = 3 };
enum SlotKind : int { kDirectory = 0, kFile = 1 };

struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<int> names{0};
    int kind = kDirectory;
    char path[kPathMax];
    char name[kNames][kNameMax];
};

Slot g_slots[kSlots];

std::once_flag g_handlers_once;

// The clean-up and the creations exclude each other. A creation counts itself
// in, then looks for the clean-up; the clean-up marks itself begun, then waits
// until no creation is counted. Both in one total order (sequentially
// consistent), so a creation that did not see the clean-up is waited for, and
// one that did makes nothing.
std::atomic<int> g_creations{0};
std::atomic<bool> g_cleanup_begun{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read from a signal handler");

// Removes what a slot holds with signal-safe calls only: the file itself, or
// the directory's recorded files (relative to the directory, so the joined
// path may be longer than a path argument can be) and then the directory.
void remove_slot(Slot& s) {
    if (s.kind == kFile) {
        ::unlink(s.path);
        return;
    }
    int n = s.names.load(std::memory_order_acquire);
    if (n > kNames) n = kNames;
    const int dir = ::open(s.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        for (int i = 0; i < n; ++i) ::unlinkat(dir, s.name[i], 0);
        ::close(dir);
    }
    ::rmdir(s.path);
}

extern "C" void scratch_signal_handler(int sig) {
    int saved_errno = errno;
    // This thread is in no creation (the signals are blocked there); the
    // others finish theirs, and with them their records, and start no more.
    g_cleanup_begun.store(true);
    while (g_creations.load() != 0) ::poll(nullptr, 0, 1);
    for (auto& s : g_slots) {
        int st = s.state.load(std::memory_order_acquire);
        if (st == kLive || st == kRemoving) remove_slot(s);
    }
    // End the process the way the signal would have without us (SIGQUIT
    // included: its default action also writes a core file where enabled).
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    errno = saved_errno;
}

void cleanup_signal_set(sigset_t* set) {
    sigemptyset(set);
    for (int sig : kCleanupSignals) sigaddset(set, sig);
}

void install_handlers() {
    sigset_t blocked;
    cleanup_signal_set(&blocked);
    for (int sig : kCleanupSignals) set_if_default(sig, scratch_signal_handler, &blocked);
}

// Allocates nothing: called inside a CleanupCreation.
int claim_slot(const char* path, int kind) {
    const std::size_t size = std::strlen(path) + 1;
    if (size > static_cast<std::size_t>(kPathMax)) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
            Slot& s = g_slots[i];
            std::memcpy(s.path, path, size);
            s.kind = kind;
            s.names.store(0, std::memory_order_relaxed);
            s.state.store(kLive, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void release_slot(int slot) {
    g_slots[slot].names.store(0, std::memory_order_relaxed);
    g_slots[slot].state.store(kFree, std::memory_order_release);
}

// Removes a directory tree; errors are ignored (best effort during clean-up).
void remove_tree(const std::string& path) {
    if (DIR* d = ::opendir(path.c_str())) {
        std::vector<std::string> entries;
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            entries.emplace_back(e->d_name);
        }
        ::closedir(d);
        for (auto& name : entries) {
            std::string p = path + "/" + name;
            struct stat st;
            if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(p);
            else
                ::unlink(p.c_str());
        }
    }
    ::rmdir(path.c_str());
}

}  // namespace

std::string random_name_tag() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng(std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32));
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string tag(6, ' ');
    for (char& c : tag) c = kChars[pick(rng)];
    return tag;
}

std::string system_temp_directory() {
    const char* env = std::getenv("TMPDIR");
    if (env && *env) {
        struct stat st;
        if (::stat(env, &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string dir(env);
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            return dir;
        }
    }
    return "/tmp";
}

ScratchDirectory::ScratchDirectory(const std::string& prefix) {
    const std::string stem = system_temp_directory() + "/" + prefix;
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        std::string candidate = stem + random_name_tag();
        {
            CleanupCreation creation;
            err = ::mkdir(candidate.c_str(), 0700) == 0 ? 0 : errno;
            if (err == 0) slot_ = claim_slot(candidate.c_str(), kDirectory);
        }
        if (err == 0) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw FileSystemError(std::string(std::strerror(err)) + ": '" + stem + "XXXXXX'");
}

ScratchDirectory::~ScratchDirectory() { remove(); }

std::string ScratchDirectory::file(const std::string& name) {
    if (slot_ >= 0 && name.size() + 1 <= static_cast<std::size_t>(kNameMax)) {
        Slot& s = g_slots[slot_];
        int n = s.names.load(std::memory_order_relaxed);
        if (n < kNames) {
            std::memcpy(s.name[n], name.c_str(), name.size() + 1);
            s.names.store(n + 1, std::memory_order_release);
        }
    }
    return path_ + "/" + name;
}

void ScratchDirectory::remove() noexcept {
    if (removed_) return;
    removed_ = true;
    if (slot_ >= 0) g_slots[slot_].state.store(kRemoving, std::memory_order_release);
    remove_tree(path_);
    if (slot_ >= 0) {
        release_slot(slot_);
        slot_ = -1;
    }
}

CleanupCreation::CleanupCreation() {
    std::call_once(g_handlers_once, install_handlers);
    sigset_t block;
    cleanup_signal_set(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
    g_creations.fetch_add(1);
    if (g_cleanup_begun.load()) {
        // Too late to make anything: the clean-up ends the process.
        g_creations.fetch_sub(1);
        for (;;) ::pause();
    }
}

CleanupCreation::~CleanupCreation() {
    g_creations.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

SignalCleanupFile::SignalCleanupFile(const std::string& path) { slot_ = claim_slot(path.c_str(), kFile); }

void SignalCleanupFile::forget() noexcept {
    if (slot_ >= 0) release_slot(slot_);
    slot_ = -1;
}

int live_scratch_directories() {
    int n = 0;
    for (auto& s : g_slots) {
        int st = s.state.load(std::memory_order_acquire);
        if ((st == kLive || st == kRemoving) && s.kind == kDirectory) ++n;
    }
    return n;
}

}  // namespace varnel
