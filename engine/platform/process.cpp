/*
 * Readings about the running process come from the system: macOS calls on Apple platforms, the
 * /proc files on Linux. program_name() builds on process_arguments() and base_name(). A source
 * that cannot be read yields an empty list, an empty name or 0, not an exception.
 */
#include "platform/process.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach/mach.h>
#endif

namespace varnel {

std::vector<std::string> process_arguments() {
    std::vector<std::string> args;
#if defined(__APPLE__)
    int argc = *_NSGetArgc();
    char** argv = *_NSGetArgv();
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
#else
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            // Each argument ends with a zero byte, so an empty argument shows as two in a row and
            // is kept as an empty string.
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    // Text after the last zero byte still counts as an argument.
    if (start < all.size()) args.push_back(all.substr(start));
#endif
    return args;
}

std::string base_name(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string program_name() {
    auto args = process_arguments();
    return args.empty() ? std::string() : base_name(args[0]);
}

int64_t resident_bytes() {
#if defined(__linux__)
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long long total = 0, resident = 0;
    const int read = std::fscanf(f, "%lld %lld", &total, &resident);
    std::fclose(f);
    if (read != 2) return 0;
    // statm counts in pages, its second field being the resident ones: 1000 pages of 4096 bytes
    // give 4096000.
    return static_cast<int64_t>(resident) * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
#elif defined(__APPLE__)
    mach_task_basic_info_data_t info{};
    mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
    if (task_info(mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info), &count) != KERN_SUCCESS)
        return 0;
    return static_cast<int64_t>(info.resident_size);
#else
    return 0;
#endif
}

void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
    // Setting the threshold, here 4194304 bytes, also turns off the library's own adjustment of
    // it.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

}  // namespace varnel
