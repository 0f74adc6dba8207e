// The diagnostic of a failure that nothing catches says what ran out.
#include <gtest/gtest.h>

#include <string>

#include "platform/thread_pool.h"
#include "support/little_memory.h"
#include "support/spawn.h"

namespace varnel {
namespace {

#if defined(__linux__)
// Runs `entry` as the exported wrapper does, in a child whose address space
// may grow by only `spare` bytes more, and returns its status and error text.
testing::Outcome call_with_little_memory(void (*entry)(Argv), std::size_t spare) {
    const std::string said = testing::in_child_with_little_memory(spare, [entry] {
        const testing::Outcome o = testing::call(entry, {});
        return std::to_string(o.status) + " " + o.err;
    });
    testing::Outcome o;
    const auto space = said.find(' ');
    if (space == std::string::npos) return o;
    o.status = std::stoi(said.substr(0, space));
    o.err = said.substr(space + 1);
    return o;
}

TEST(Entry, FailuresThatRunOutSayWhat) {
    if (testing::kSanitizerReservesAddressSpace)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    struct Case {
        const char* what;
        void (*entry)(Argv);
        std::string prefix, suffix;
    } cases[] = {
        {"memory",
         [](Argv) {
             // Kept where the compiler must make it, so the allocation happens.
             static char* volatile kept;
             kept = new char[std::size_t{1} << 30];
             delete[] kept;
         },
         "error: out of memory\n", ""},
        {"thread",
         [](Argv) {
             ThreadPool pool(2, "varnel-test");
             pool.submit([] {}).get();
         },
         "error: cannot start a thread: ", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Room for what the wrapper itself needs, not for a thread's stack
        // or the big array.
        const testing::Outcome o = call_with_little_memory(c.entry, std::size_t{4} << 20);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(o.err.starts_with(c.prefix) && o.err.ends_with(c.suffix)) << o.err;
    }
}
#endif

}  // namespace
}  // namespace varnel
