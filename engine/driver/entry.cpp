#include "driver/entry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>

#include "core/errors.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/standard_output.h"

namespace varnel {

std::vector<std::string> own_arguments() {
    auto all = process_arguments();
    if (!all.empty()) all.erase(all.begin());
    return all;
}

namespace {

void flush_streams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// Runs the entry; returns the status and whether the run ended early. A
// status 0 needs everything printed to have reached standard output; a write
// that failed ends the run as a failure (OutputError), unwound like any other.
std::pair<int, bool> guarded(void (*entry)(Argv), Argv argv) {
    ignore_write_signals();
    return_large_blocks_when_freed();
    CheckedStandardOutput checked_output;
    try {
        try {
            entry(std::move(argv));
        } catch (const CleanExit&) {
            check_standard_output();
            flush_streams();
            return {0, true};
        }
        check_standard_output();
        flush_streams();
        return {0, false};
    } catch (const RunExit& e) {
        flush_streams();
        e.report();
        flush_streams();
        return {e.status(), true};
    } catch (const Error& e) {
        flush_streams();
        std::cerr << e.kind() << ": " << e.what() << '\n';
    } catch (const std::bad_alloc&) {
        flush_streams();
        std::cerr << "error: out of memory\n";
    } catch (const std::exception& e) {
        flush_streams();
        std::cerr << "error: " << e.what() << '\n';
    } catch (...) {
        flush_streams();
        std::cerr << "error: unknown failure\n";
    }
    flush_streams();
    return {1, true};
}

Argv c_argv(const char* const* argv) {
    if (!argv) return std::nullopt;
    std::vector<std::string> v;
    for (; *argv; ++argv) v.emplace_back(*argv);
    return v;
}

[[noreturn]] void end_process(int status) {
    flush_streams();
    std::exit(status);
}

}  // namespace

int run_entry(void (*entry)(Argv), Argv argv) { return guarded(entry, std::move(argv)).first; }

}  // namespace varnel

// Exported C entry points. A NULL argv means the process's own arguments. A run
// that ends early ends the process with its status once every resource is released.
extern "C" __attribute__((visibility("default"))) void shipping_main(const char* const* argv) {
    auto [status, early] = varnel::guarded(&varnel::shipping_main, varnel::c_argv(argv));
    if (early) varnel::end_process(status);
}

extern "C" __attribute__((visibility("default"))) void engine_main(const char* const* argv) {
    auto [status, early] = varnel::guarded(&varnel::main, varnel::c_argv(argv));
    if (early) varnel::end_process(status);
}
