/*
 * Exercises the text rewrite that turns a right-hand URDF into a left-hand one and back, first on
 * small strings and then on the built-in base hand. The string cases pin the exact output, the
 * error messages, the accepted number forms and the left-hand marker. The base-hand cases parse
 * the rewritten text into joint chains and compare geometry, so they also catch a sign error that
 * still yields well-formed text.
 */
#include <gtest/gtest.h>

#include <random>

#include "tarsel/mirror.hpp"
#include "tarsel/urdf.hpp"

namespace {

using tarsel::Vec3;

TEST(MirrorUrdfY, OriginExamples) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Mirroring negates y, roll and yaw and keeps x, z and pitch: "1 2 3" with "0.1 0.2 0.3"
    // becomes 1, -2, 3 with -0.1, 0.2, -0.3. A negated zero must print without a sign, as the
    // first row's yaw shows. The last row needs both names exchanged in one pass, since two
    // replacements in turn would leave both the same.
    const Case cases[] = {
        {"<origin xyz=\"0 -0.002 0\" rpy=\"-1.5707963268 0 0\" />",
         "<origin xyz=\"0.0000000000 0.0020000000 0.0000000000\" rpy=\"1.5707963268 0.0000000000 0.0000000000\" />"},
        {"<origin xyz=\"0.0000000000 -0.0050000000 0.0050000000\" />",
         "<origin xyz=\"0.0000000000 0.0050000000 0.0050000000\" />"},
        {"<origin\n  xyz=\"1 2 3\"\trpy=\"0.1 0.2 0.3\"/>",
         "<origin xyz=\"1.0000000000 -2.0000000000 3.0000000000\" rpy=\"-0.1000000000 0.2000000000 -0.3000000000\" />"},
        // Other forms stay as they are.
        {"<origin rpy=\"1 2 3\" xyz=\"1 2 3\"/>", "<origin rpy=\"1 2 3\" xyz=\"1 2 3\"/>"},
        {"<origin xyz=\"1 2 3\"></origin>", "<origin xyz=\"1 2 3\"></origin>"},
        {"<origin rpy=\"1 2 3\"/>", "<origin rpy=\"1 2 3\"/>"},
        {"<robot name=\"other\">", "<robot name=\"other\">"},
        {"<robot name=\"left_hand\"><robot name=\"right_hand\">", "<robot name=\"right_hand\"><robot name=\"left_hand\">"},
    };
    for (const auto& c : cases) {
        auto r = tarsel::mirror_urdf_y(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error();
        EXPECT_EQ(*r, c.out);
    }
}

TEST(MirrorUrdfY, TripleErrors) {
    struct Case {
        const char* in;
        const char* message;
    };
    // The first fault in text order is the one reported: "x" in the first origin comes before "q"
    // in the second, and "a" before the short rpy. The offending token is quoted with escapes, so
    // one backslash shows as two.
    const Case cases[] = {
        {"<origin xyz=\"0 1\" />", "expected 3 components, got 2: \"0 1\""},
        {"<origin xyz=\"0 abc 1\" rpy=\"0 0 0\"/>", "parse \"abc\": invalid float literal"},
        {"<origin xyz=\"0 0 0\" rpy=\"1 2 x\"/><origin xyz=\"q 0 0\" rpy=\"0 0 0\"/>", "parse \"x\": invalid float literal"},
        {"<origin xyz=\"a b c\" rpy=\"1 2\"/>", "parse \"a\": invalid float literal"},
        {"<origin xyz=\"1 \\ 2\" />", "parse \"\\\\\": invalid float literal"},
        {"<origin xyz=\"1 \\\" 2\" />", nullptr},  // the quote ends the group: no match, nothing fails
    };
    for (const auto& c : cases) {
        auto r = tarsel::mirror_urdf_y(c.in);
        // A null message marks input that must succeed and come back unchanged.
        if (c.message == nullptr) {
            EXPECT_EQ(r.value(), c.in);
            continue;
        }
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error(), c.message) << c.in;
    }
}

TEST(ParseVec3, NumberForms) {
    EXPECT_EQ(tarsel::parse_vec3("  +1 .5\n1e3 ").value(), Vec3(1, 0.5, 1000));
    EXPECT_EQ(tarsel::parse_vec3("1\u00a02\u20033").value(), Vec3(1, 2, 3));  // Unicode blanks separate
    // The special names are matched whatever their case, and NaN needs isnan because it never
    // compares equal to itself.
    const Vec3 special = tarsel::parse_vec3("inf -Infinity NaN").value();
    EXPECT_TRUE(std::isinf(special.x()) && special.x() > 0);
    EXPECT_TRUE(std::isinf(special.y()) && special.y() < 0);
    EXPECT_TRUE(std::isnan(special.z()));
    // A literal too large for a double becomes infinity and is not an error.
    EXPECT_EQ(tarsel::parse_vec3("1e400 0 0").value().x(), std::numeric_limits<double>::infinity());
    for (const char* bad : {"1 2 0x1", "1 2 .", "1 2 1e", "1 2 --1", "1 2 1_0"})
        EXPECT_TRUE(tarsel::parse_vec3(bad).error().ends_with(": invalid float literal")) << bad;
    EXPECT_EQ(tarsel::parse_vec3("").error(), "expected 3 components, got 0: \"\"");
}

TEST(IsLeftHand, ExactMarkerOnly) {
    EXPECT_TRUE(tarsel::is_left_hand_urdf("<robot name=\"left_hand\">"));
    // The marker is searched for as plain text, so a match inside an XML comment counts too.
    EXPECT_TRUE(tarsel::is_left_hand_urdf("<!-- <robot name=\"left_hand\"> --><robot name=\"x\">"));
    EXPECT_FALSE(tarsel::is_left_hand_urdf("<robot name='left_hand'>"));
    EXPECT_FALSE(tarsel::is_left_hand_urdf("<robot  name=\"left_hand\">"));
    EXPECT_FALSE(tarsel::is_left_hand_urdf(tarsel::base_hand_urdf()));
}

TEST(MirrorUrdfY, TwiceRestoresBaseHand) {
    const std::string base(tarsel::base_hand_urdf());
    auto once = tarsel::mirror_urdf_y(base);
    ASSERT_TRUE(once);
    EXPECT_TRUE(tarsel::is_left_hand_urdf(*once));
    auto twice = tarsel::mirror_urdf_y(*once);
    ASSERT_TRUE(twice);
    EXPECT_FALSE(tarsel::is_left_hand_urdf(*twice));
    // Mirroring again only rewrites numbers already in ten-decimal form: a fixed point.
    EXPECT_EQ(tarsel::mirror_urdf_y(tarsel::mirror_urdf_y(*twice).value()).value(), *twice);

    // The first pass rewrites numbers to ten decimals, moving each by up to 5e-11, so the chains
    // are compared within a tolerance and the texts are not.
    auto a = tarsel::urdf_chain_from_text(base).value();
    auto b = tarsel::urdf_chain_from_text(*twice).value();
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        EXPECT_EQ(a.nodes[i].joint_name, b.nodes[i].joint_name);
        EXPECT_LT((a.nodes[i].origin.p - b.nodes[i].origin.p).norm(), 1e-10);
        EXPECT_LT((a.nodes[i].origin.r - b.nodes[i].origin.r).cwiseAbs().maxCoeff(), 1e-10);
    }
}

// The mirrored hand is the mirror image: with x/z joint angles negated, every coil pose is D·T·D.
TEST(MirrorUrdfY, MirroredKinematicsAreTheMirrorImage) {
    const std::string base(tarsel::base_hand_urdf());
    auto right = tarsel::urdf_chain_from_text(base).value();
    auto left = tarsel::urdf_chain_from_text(tarsel::mirror_urdf_y(base).value()).value();
    // d is its own inverse, so d * R * d is the rotation R seen in the mirror.
    const tarsel::Mat3 d = Vec3(1, -1, 1).asDiagonal();
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-1, 1);
    for (std::size_t f = 0; f < 5; ++f) {
        // Conjugating with d reverses rotations about x and z but keeps those about y. The
        // unflipped entry is therefore the y joint: index 2 of finger 0's five joints, index 1 of
        // the four in the others.
        const std::vector<bool> flip = f == 0 ? std::vector<bool>{1, 1, 0, 1, 1} : std::vector<bool>{1, 0, 1, 1};
        for (int rep = 0; rep < 10; ++rep) {
            std::vector<double> q(flip.size()), qm(flip.size());
            for (std::size_t i = 0; i < q.size(); ++i) {
                q[i] = u(rng);
                qm[i] = flip[i] ? -q[i] : q[i];
            }
            right.set_angles(f, q);
            left.set_angles(f, qm);
            const auto tr = right.end_pose(f), tl = left.end_pose(f);
            // A position is mirrored once, a rotation on both sides.
            EXPECT_LT((tl.p - d * tr.p).norm(), 1e-9);
            EXPECT_LT((tl.r - d * tr.r * d).cwiseAbs().maxCoeff(), 1e-9);
        }
    }
}

}  // namespace
