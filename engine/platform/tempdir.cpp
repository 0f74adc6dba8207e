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
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "core/errors.h"
#include "platform/signals.h"

namespace varnel {

namespace {

// Registry of live scratch directories, of the files recorded inside them and
// of single files being written elsewhere, readable from a signal handler.
// It grows by chunks that are never freed, linked once complete, so a handler
// walks it without allocating or locking. A record is reserved (which may
// allocate a chunk) before the CleanupCreation that makes the path, and
// written and published inside it: the clean-up never reads a record that is
// being written, and every path a creation makes is recorded or not made.
constexpr int kChunkSlots = 64;
constexpr int kPathMax = PATH_MAX;

// The signals whose default action ends the process and that a host or a
// terminal sends to stop a run, a CPU-time limit sends, or abort() raises (a
// failed assertion, std::terminate, a library that gives up).
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGABRT};

enum SlotState : int { kFree = 0, kReserved = 1, kLive = 2, kRemoving = 3 };
enum SlotKind : int { kDirectory = 0, kFile = 1, kInDirectory = 2 };

}  // namespace

struct CleanupSlot {
    std::atomic<int> state{kFree};
    int kind = kDirectory;
    const CleanupSlot* directory = nullptr;  // kInDirectory: the directory's record
    char path[kPathMax];                     // kInDirectory: the name inside the directory
};

namespace {

using Slot = CleanupSlot;

struct Chunk {
    Slot slots[kChunkSlots];
    std::atomic<Chunk*> next{nullptr};
};

Chunk g_first_chunk;

template <class Fn>
void for_each_slot(Fn&& fn) {
    for (Chunk* c = &g_first_chunk; c; c = c->next.load(std::memory_order_acquire))
        for (Slot& s : c->slots) fn(s);
}

std::once_flag g_handlers_once;

// The clean-up and the creations exclude each other. A creation counts itself
// in, then looks for the clean-up; the clean-up marks itself begun, then waits
// until no creation is counted. Both in one total order (sequentially
// consistent), so a creation that did not see the clean-up is waited for, and
// one that did makes nothing.
std::atomic<int> g_creations{0};
std::atomic<bool> g_cleanup_begun{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<Chunk*>::is_always_lock_free,
              "read from a signal handler");

bool recorded(const Slot& s) {
    const int st = s.state.load(std::memory_order_acquire);
    return st == kLive || st == kRemoving;
}

// Removes what a record names with signal-safe calls only. A file inside a
// directory is named relative to it, so the joined path may be longer than a
// path argument can be.
void remove_recorded(const Slot& s) {
    if (s.kind == kFile) {
        ::unlink(s.path);
    } else if (s.kind == kInDirectory) {
        const int dir = ::open(s.directory->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::unlinkat(dir, s.path, 0);
            ::close(dir);
        }
    } else {
        ::rmdir(s.path);
    }
}

extern "C" void scratch_signal_handler(int sig) {
    int saved_errno = errno;
    // This thread is in no creation (the signals are blocked there); the
    // others finish theirs, and with them their records, and start no more.
    g_cleanup_begun.store(true);
    while (g_creations.load() != 0) ::poll(nullptr, 0, 1);
    // Files first, then the directories they were in.
    for_each_slot([](const Slot& s) {
        if (s.kind != kDirectory && recorded(s)) remove_recorded(s);
    });
    for_each_slot([](const Slot& s) {
        if (s.kind == kDirectory && recorded(s)) remove_recorded(s);
    });
    // End the process the way the signal would have without us (SIGQUIT,
    // SIGXCPU and SIGABRT included: their default action also writes a core
    // file where enabled). For abort() this is its own last step: the default
    // action, raised again with the signal unblocked.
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

// A free record, reserved for the caller; a new chunk when every record is
// taken. Called outside a CleanupCreation: it may allocate (bad_alloc).
Slot* reserve_slot() {
    for (Chunk* c = &g_first_chunk;;) {
        for (Slot& s : c->slots) {
            int expected = kFree;
            if (s.state.compare_exchange_strong(expected, kReserved, std::memory_order_acq_rel)) return &s;
        }
        Chunk* next = c->next.load(std::memory_order_acquire);
        if (!next) {
            auto fresh = std::make_unique<Chunk>();
            if (c->next.compare_exchange_strong(next, fresh.get(), std::memory_order_acq_rel))
                next = fresh.release();
        }
        c = next;
    }
}

// Writes and publishes a reserved record: inside the CleanupCreation that
// makes the path, before making it. False, recording nothing, when the path
// is longer than any path the system accepts.
bool record(Slot& s, int kind, const char* path, const Slot* directory = nullptr) noexcept {
    const std::size_t size = std::strlen(path) + 1;
    if (size > static_cast<std::size_t>(kPathMax)) return false;
    std::memcpy(s.path, path, size);
    s.kind = kind;
    s.directory = directory;
    s.state.store(kLive, std::memory_order_release);
    return true;
}

// Back to reserved: the path was not made after all, or is gone.
void unrecord(Slot& s) noexcept { s.state.store(kReserved, std::memory_order_release); }

void release_slot(Slot& s) noexcept { s.state.store(kFree, std::memory_order_release); }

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
    slot_ = reserve_slot();
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        std::string candidate = stem + random_name_tag();
        {
            CleanupCreation creation;
            if (!record(*slot_, kDirectory, candidate.c_str())) {
                err = ENAMETOOLONG;
            } else {
                err = ::mkdir(candidate.c_str(), 0700) == 0 ? 0 : errno;
                if (err != 0) unrecord(*slot_);
            }
        }
        if (err == 0) {
            path_ = std::move(candidate);
            return;
        }
    }
    release_slot(*slot_);
    throw FileSystemError(std::string(std::strerror(err)) + ": '" + stem + "XXXXXX'");
}

ScratchDirectory::~ScratchDirectory() { remove(); }

std::string ScratchDirectory::file(const std::string& name) {
    Slot* slot = reserve_slot();
    try {
        names_.push_back(slot);
    } catch (...) {
        release_slot(*slot);
        throw;
    }
    bool fits;
    {
        CleanupCreation creation;
        fits = record(*slot, kInDirectory, name.c_str(), slot_);
    }
    if (!fits) throw FileSystemError(std::string(std::strerror(ENAMETOOLONG)) + ": '" + path_ + "/" + name + "'");
    return path_ + "/" + name;
}

void ScratchDirectory::remove() noexcept {
    if (removed_) return;
    removed_ = true;
    slot_->state.store(kRemoving, std::memory_order_release);
    remove_tree(path_);
    for (Slot* name : names_) release_slot(*name);
    names_.clear();
    release_slot(*slot_);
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

SignalCleanupFile::SignalCleanupFile() : slot_(reserve_slot()) {}

SignalCleanupFile::~SignalCleanupFile() { release_slot(*slot_); }

bool SignalCleanupFile::record(const std::string& path) noexcept { return varnel::record(*slot_, kFile, path.c_str()); }

void SignalCleanupFile::forget() noexcept { unrecord(*slot_); }

int live_scratch_directories() {
    int n = 0;
    for_each_slot([&](const Slot& s) {
        if (s.kind == kDirectory && recorded(s)) ++n;
    });
    return n;
}

}  // namespace varnel
