// The Keypoints message's setters: the edge check runs after the lists are stored, range before
// self-loop, first failing edge decides.
#include <gtest/gtest.h>

#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"

namespace zel {
namespace {

using test::errorOf;
using test::NoError;

// Feeds keypoints and edges to beta::Keypoints, then compares both the exception text and what the
// getters return, because a refused list still replaces the stored one. The three points built
// here make 0 to 2 the valid edge indexes, so 3 is the smallest index refused. The errorOf helper
// turns the exception into its text, which lets one comparison cover acceptance and refusal.
std::vector<Keypoint> three() {
    std::vector<Keypoint> keypoints(3);
    for(std::size_t i = 0; i < keypoints.size(); ++i) keypoints[i].imageCoordinates = Point3f(0.1f * static_cast<float>(i), 0.5f, 0.7f);
    return keypoints;
}

TEST(KeypointsSetters, EdgeCheckTable) {
    const std::string range = "Edge index out of range.";
    const std::string loop = "Self-loop edges are not allowed.";
    const struct {
        std::vector<Edge> edges;
        std::string error;
        const char* why;
    } cases[] = {
        {{{0, 1}, {1, 2}, {2, 0}}, NoError, "a cycle"},
        {{{0, 1}, {0, 1}, {1, 0}}, NoError, "duplicates and both directions"},
        {{{0, 3}}, range, "index equal to the count"},
        {{{1, 1}}, loop, "self-loop"},
        {{{5, 5}}, range, "range is tested before self-loop"},
        {{{0, 0}, {0, 9}}, loop, "the first failing edge decides"},
        {{}, NoError, "no edges"},
    };
    for(const auto& c : cases) {
        // A new message for each row keeps edges stored by a refused row from reaching the next
        // one.
        beta::Keypoints m;
        m.setKeypoints(three());
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.setEdges(c.edges); }), c.error) << c.why;
        EXPECT_EQ(m.getEdges(), c.edges) << c.why << ": the edges are stored even when refused";
        EXPECT_EQ(m.getKeypoints().size(), 3u);
    }
}

TEST(KeypointsSetters, KeypointListsAndPointViews) {
    beta::Keypoints m;
    m.setKeypoints(three(), {{0, 1}});
    // The edge list has to go with the old points: its indexes could otherwise point past a
    // shorter new list.
    m.setKeypoints(three());
    EXPECT_TRUE(m.getEdges().empty()) << "new keypoints drop the edges";

    EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.setKeypoints(std::vector<Keypoint>(2), {{0, 2}}); }), "Edge index out of range.");
    EXPECT_EQ(m.getKeypoints().size(), 2u) << "the two-list form stores both lists before checking";
    EXPECT_EQ(m.getEdges(), (std::vector<Edge>{{0, 2}}));
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.setKeypoints({}, {}); }), NoError);
    // The call before left no keypoints, and index 0 is already not below a count of 0. The edge
    // is a self-loop too, but range is tested first.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.setEdges({{0, 0}}); }), "Edge index out of range.") << "with no keypoints every edge is out of range";

    Keypoint k;
    k.imageCoordinates = Point3f(0.5f, 0.25f, 0.7f);
    m.setKeypoints({k});
    const auto flat = m.getPoints2f();
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(flat[0].x, 0.5f);
    EXPECT_EQ(flat[0].y, 0.25f);
    // The flat view drops z and leaves both flags false.
    EXPECT_FALSE(flat[0].normalized || flat[0].hasNormalized);
    const auto full = m.getPoints3f();
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].z, 0.7f);
}

}  // namespace
}  // namespace zel
