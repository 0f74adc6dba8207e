/*
 * A signal's action is looked up first and replaced only if nobody has changed it.
 */
#include "platform/signals.h"

#include <cstring>

namespace varnel {

void set_if_default(int sig, void (*handler)(int), const sigset_t* blocked) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return;
    // With SA_SIGINFO the handler is kept in sa_sigaction, so sa_handler must not be compared
    // then.
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    if (blocked)
        sa.sa_mask = *blocked;
    else
        sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

void ignore_write_signals() {
    set_if_default(SIGPIPE, SIG_IGN);
    set_if_default(SIGXFSZ, SIG_IGN);
}

}  // namespace varnel
