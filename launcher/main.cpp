// The engine executable: loads the engine core next to itself by its module
// name and hands the process's command line to the core's shipped entry.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace {

const char kModuleName[] = "_varnel_engine_core";

// Directory of the running executable's real file (links resolved, so that a
// link on the PATH works), with a trailing "/", or "" when unknown.
std::string executable_dir() {
    char buf[PATH_MAX + 1] = {0};
#if defined(__APPLE__)
    uint32_t size = sizeof buf - 1;
    if (_NSGetExecutablePath(buf, &size) != 0) return {};
    char resolved[PATH_MAX + 1];
    if (realpath(buf, resolved)) std::snprintf(buf, sizeof buf, "%s", resolved);
#else
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
#endif
    std::string path(buf);
    auto pos = path.rfind('/');
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

}  // namespace

int main() {
    std::string path = executable_dir() + kModuleName + ".so";
    void* core = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!core) {
        std::fprintf(stderr, "runvale: cannot load the engine core: %s\n", dlerror());
        return 1;
    }
    using Entry = void (*)(const char* const*);
    auto entry = reinterpret_cast<Entry>(dlsym(core, "shipping_main"));
    if (!entry) {
        std::fprintf(stderr, "runvale: the engine core has no entry point: %s\n", dlerror());
        return 1;
    }
    entry(nullptr);
    return 0;
}
