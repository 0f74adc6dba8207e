// Test helpers: run the built executable as a child process, or an entry point
// in-process, capturing both streams and the status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "driver/entry.h"

namespace varnel::testing {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `program` (a path) with `args`, in `cwd` when given; extra environment
// entries ("NAME=value") are added to the current environment.
inline Outcome spawn(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd = {}, const std::vector<std::string>& env = {}) {
    char out_path[] = "/tmp/varnel-test-out-XXXXXX";
    char err_path[] = "/tmp/varnel-test-err-XXXXXX";
    int out_fd = mkstemp(out_path);
    int err_fd = mkstemp(err_path);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(out_fd);
    close(err_fd);
    Outcome o;
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    unlink(out_path);
    unlink(err_path);
    return o;
}

inline std::string runvale_path() { return std::string(VARNEL_BIN_DIR) + "/runvale"; }

// Calls an entry point in-process with captured streams.
inline Outcome call(void (*entry)(Argv), const std::vector<std::string>& args) {
    std::ostringstream out, err;
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    Outcome o;
    o.status = run_entry(entry, args);
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    o.out = out.str();
    o.err = err.str();
    return o;
}

}  // namespace varnel::testing
