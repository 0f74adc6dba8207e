// The workspace that lends large work matrices from one render to the next.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "c14/resources.h"
#include "render/workspace.h"

namespace varnel {
namespace {

TEST(RenderWorkspace, LendsBackTheSameMemoryForTheSameShapeOnly) {
    RenderWorkspace ws;
    Matrix<double> a = ws.take<double>(3, 5);
    ASSERT_EQ(a.rows(), 3u);
    ASSERT_EQ(a.cols(), 5u);
    const double* memory = a.data();
    ws.give(std::move(a));
    EXPECT_NE(ws.take<double>(5, 3).data(), memory);  // another shape: new memory
    EXPECT_EQ(ws.take<double>(3, 5).data(), memory);  // the kept one
    {
        auto lease = ws.lease<float>(2, 2);
        (*lease)(1, 1) = 4.0f;
    }
    EXPECT_EQ(ws.take<float>(2, 2)(1, 1), 4.0f);  // returned when the lease ended, contents as left
}

// With a resident limit more idle matrices wait for reuse while the process
// is within it, and idle ones are freed before a new one would pass it.
TEST(RenderWorkspace, KeepsMoreWithinTheResidentLimitAndFreesBeforePassingIt) {
    int64_t resident = 0;
    MachineProbes probes;
    probes.resident_memory = [&resident] { return resident; };
    set_machine_probes(probes);
    constexpr int64_t kLimit = 1000000;
    const auto give_back = [](RenderWorkspace& ws, int count) {
        std::vector<Matrix<double>> taken;
        for (int k = 0; k < count; ++k) taken.push_back(ws.take<double>(10, 10));
        for (auto& m : taken) ws.give(std::move(m));
    };
    RenderWorkspace limited(kLimit), plain;
    give_back(limited, 8);
    give_back(plain, 8);
    EXPECT_EQ(limited.idle(), 8u);
    EXPECT_EQ(plain.idle(), 4u);

    // Past the limit: a matrix of another shape is made once the idle ones are
    // freed (the probe does not fall, so all of them go), and no more than
    // the plain number waits afterwards.
    resident = kLimit + 1;
    const Matrix<double> other = limited.take<double>(20, 20);
    EXPECT_EQ(limited.idle(), 0u);
    give_back(limited, 8);
    EXPECT_EQ(limited.idle(), 4u);
    set_machine_probes({});
}

}  // namespace
}  // namespace varnel
