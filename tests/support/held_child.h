// Test helper: a forked child that runs until it reports it is ready, then holds
// still until the parent signals it, so a test can see what the child leaves
// behind when a signal ends it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel::testing {

// Forks a child that calls `body(ready)`; `ready()` tells the parent and then
// waits for a signal. Returns the child's pid once it is ready, -1 on failure.
template <class Body>
pid_t start_held_child(Body&& body) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto ready = [w = fds[1]] {
            char c = 'x';
            (void)!::write(w, &c, 1);
            for (;;) pause();
        };
        body(ready);
        _exit(3);
    }
    close(fds[1]);
    char c = 0;
    const bool held = pid > 0 && ::read(fds[0], &c, 1) == 1;
    close(fds[0]);
    if (held) return pid;
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

// Sends `sig` to the child and returns the signal that ended it (0 when it
// ended some other way).
inline int end_held_child(pid_t pid, int sig) {
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace varnel::testing
