#include "platform/process.h"

#include <fstream>
#include <iterator>

#if defined(__APPLE__)
#include <crt_externs.h>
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
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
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

}  // namespace varnel
