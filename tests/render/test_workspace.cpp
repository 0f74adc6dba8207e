// The workspace that lends large work matrices from one render to the next.

#include <gtest/gtest.h>

#include "render/state.h"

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

}  // namespace
}  // namespace varnel
