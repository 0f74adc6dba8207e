// Signal actions that the engine sets for itself without taking a signal away
// from a host that made its own choice.
#pragma once

#include <signal.h>

namespace varnel {

// Sets `handler` (a function, or SIG_IGN) as the action of `sig`, with the
// signals of `blocked` (none when null) blocked while it runs, but only while
// the action is still the default one: an ignored signal or a handler
// installed by someone else stays as it is.
void set_if_default(int sig, void (*handler)(int), const sigset_t* blocked = nullptr);

// From here on a write that the system refuses fails with its error instead
// of ending the process: SIGPIPE (a pipe whose reader is gone: EPIPE) and
// SIGXFSZ (a write, reservation or size past the file-size limit: EFBIG) are
// ignored, each while its action is still the default one.
void ignore_write_signals();

}  // namespace varnel
