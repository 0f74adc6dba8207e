#include "platform/standard_output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "core/errors.h"

namespace varnel {

namespace {

// Passes every write on unbuffered and keeps the errno of the first failure.
// The C library's stream may report a lost write only through its error flag
// (a full buffer that could not be written out), so that flag is watched too
// when it was clear at the start.
class RecordingBuffer : public std::streambuf {
public:
    explicit RecordingBuffer(std::streambuf* target) : target_(target), watch_stdio_(!std::ferror(stdout)) {}

    int failure() const { return failure_.load(std::memory_order_acquire); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        errno = 0;
        const int_type r = target_->sputc(traits_type::to_char_type(c));
        if (!traits_type::eq_int_type(r, traits_type::eof()) && !lost()) return r;
        note();
        return traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        errno = 0;
        const std::streamsize r = target_->sputn(s, n);
        if (r == n && !lost()) return r;
        note();
        return 0;
    }
    int sync() override {
        errno = 0;
        const int r = target_->pubsync();
        if (r == 0 && !lost()) return 0;
        note();
        return -1;
    }

private:
    bool lost() const { return watch_stdio_ && std::ferror(stdout); }
    void note() {
        int expected = 0;
        failure_.compare_exchange_strong(expected, errno != 0 ? errno : EIO, std::memory_order_acq_rel);
    }

    std::streambuf* target_;
    bool watch_stdio_;
    std::atomic<int> failure_{0};
};

}  // namespace

CheckedStandardOutput::CheckedStandardOutput() : previous_(std::cout.rdbuf()) {
    std::cout.flush();
    checked_ = std::make_unique<RecordingBuffer>(previous_);
    std::cout.rdbuf(checked_.get());
}

CheckedStandardOutput::~CheckedStandardOutput() { std::cout.rdbuf(previous_); }

void check_standard_output() {
    errno = 0;
    std::cout.flush();
    int failure = errno != 0 ? errno : EIO;
    if (auto* checked = dynamic_cast<RecordingBuffer*>(std::cout.rdbuf())) {
        if (checked->failure() == 0) return;
        failure = checked->failure();
    } else if (std::cout) {
        return;
    }
    throw OutputError(std::string("cannot write to standard output: ") + std::strerror(failure));
}

}  // namespace varnel
