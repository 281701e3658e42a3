/*
 * Checks the built-in right and left hand URDF texts and the transmitter transform read from them.
 * Names, links, axes and limits are compared with one table for both sides, while joint origins
 * are compared only between the sides, as mirror images. The check_urdf tool gives a second
 * opinion where it is installed. The last tests compare wrist_to_emf_tx_from_urdf with the origin
 * found by the URDF parser, then cover a missing joint and unreadable text.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <urdf_parser/urdf_parser.h>

#include "kova/algorithms/hand_models.hpp"
#include "log_capture.hpp"

namespace {

using kova::algorithms::builtin_hand_urdf;

// One expected joint. The axis is the letter 'x', 'y' or 'z' of the positive unit axis.
struct JointRow {
    std::string type, parent, child;
    char axis;  // 0 for fixed joints
};

// The tabled structure both built-in models share.
std::map<std::string, JointRow> expected_joints() {
    std::map<std::string, JointRow> j;
    j["emf_tx_base_fixed"] = {"fixed", "wrist", "emf_tx_base", 0};
    j["thumb_metacarpal_fixed"] = {"fixed", "wrist", "thumb_metacarpal", 0};
    j["thumb_cmc_rot"] = {"revolute", "thumb_metacarpal", "thumb_proximal_rot", 'z'};
    j["thumb_cmc_flex"] = {"revolute", "thumb_proximal_rot", "thumb_proximal_abd", 'x'};
    j["thumb_cmc_abd"] = {"revolute", "thumb_proximal_abd", "thumb_proximal", 'y'};
    j["thumb_mcp"] = {"revolute", "thumb_proximal", "thumb_middle", 'x'};
    j["thumb_ip"] = {"revolute", "thumb_middle", "thumb_distal", 'x'};
    j["thumb_tip_fixed"] = {"fixed", "thumb_distal", "thumb_tip", 0};
    // The pinky has no "_finger" in its joint and link names, so the full prefixes are listed
    // instead of being built from a short name.
    for (std::string f : {"index_finger", "middle_finger", "ring_finger", "pinky"}) {
        j[f + "_metacarpal_fixed"] = {"fixed", "wrist", f + "_metacarpal", 0};
        j[f + "_mcp_flex"] = {"revolute", f + "_metacarpal", f + "_proximal_abd", 'x'};
        j[f + "_mcp_abd"] = {"revolute", f + "_proximal_abd", f + "_proximal", 'y'};
        j[f + "_pip"] = {"revolute", f + "_proximal", f + "_middle", 'x'};
        j[f + "_dip"] = {"revolute", f + "_middle", f + "_distal", 'x'};
        j[f + "_tip_fixed"] = {"fixed", f + "_distal", f + "_tip", 0};
    }
    // Coil and contact links use short names such as "index", but hang from tips such as
    // "index_finger_tip", so both spellings are paired here.
    const std::pair<std::string, std::string> coils[] = {{"thumb", "thumb_tip"},
                                                         {"index", "index_finger_tip"},
                                                         {"middle", "middle_finger_tip"},
                                                         {"ring", "ring_finger_tip"},
                                                         {"pinky", "pinky_tip"}};
    for (const auto& [c, tip] : coils)
        for (std::string link : {"_rx_coil", "_fingerpad_cp", "_fingertip_cp"})
            j[c + link + "_fixed"] = {"fixed", tip, c + link, 0};
    return j;
}

// ADD_FAILURE records the problem without ending the test, so a null pointer still reaches the
// caller on a parse error.
urdf::ModelInterfaceSharedPtr parse(bool right) {
    auto m = urdf::parseURDF(std::string(builtin_hand_urdf(right)));
    if (!m) ADD_FAILURE() << "built-in model does not parse, right=" << right;
    return m;
}

TEST(BuiltinHands, CarryTheTabledJoints) {
    const auto table = expected_joints();
    // The count is 8 for the transmitter and thumb chain, 4 * 6 for the fingers and 5 * 3 for the
    // links fixed to the tips. Adding a joint to the models means changing the table and both
    // counts.
    ASSERT_EQ(table.size(), 47u);
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right" : "left");
        auto m = parse(right);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->getName(), right ? "right_hand" : "left_hand");
        EXPECT_EQ(m->getRoot()->name, "wrist");
        // Equal counts together with the lookup of every tabled name rule out extra joints in the
        // model.
        EXPECT_EQ(m->joints_.size(), 47u);
        for (const auto& [name, row] : table) {
            SCOPED_TRACE(name);
            auto j = m->getJoint(name);
            ASSERT_TRUE(j);
            EXPECT_EQ(j->parent_link_name, row.parent);
            EXPECT_EQ(j->child_link_name, row.child);
            if (row.type == "fixed") {
                EXPECT_EQ(j->type, urdf::Joint::FIXED);
                continue;
            }
            EXPECT_EQ(j->type, urdf::Joint::REVOLUTE);
            const double ax[3] = {j->axis.x, j->axis.y, j->axis.z};
            // The letter minus 'x' gives the index of the component that must be 1: 'y' gives 1,
            // hence (0, 1, 0).
            for (int i = 0; i < 3; ++i) EXPECT_EQ(ax[i], i == row.axis - 'x' ? 1.0 : 0.0);
            ASSERT_TRUE(j->limits);
            // Exact comparison with the decimal as written in the URDF. The full-precision value
            // of pi would not be equal to it.
            EXPECT_EQ(j->limits->lower, -3.1415926536);
            EXPECT_EQ(j->limits->upper, 3.1415926536);
            EXPECT_EQ(j->limits->effort, 1.0);
            EXPECT_EQ(j->limits->velocity, 1.0);
        }
    }
}

TEST(BuiltinHands, LeftIsTheMirrorOfTheRight) {
    auto r = parse(true), l = parse(false);
    ASSERT_TRUE(r && l);
    // Guards against an empty success: if all y offsets were 0, the position check would pass
    // without any mirroring. At least one joint has to sit more than 1 mm to the side.
    bool some_lateral = false;
    for (const auto& [name, jr] : r->joints_) {
        SCOPED_TRACE(name);
        auto jl = l->getJoint(name);
        ASSERT_TRUE(jl);
        const auto &pr = jr->parent_to_joint_origin_transform, &pl = jl->parent_to_joint_origin_transform;
        EXPECT_NEAR(pl.position.x, pr.position.x, 1e-9);
        EXPECT_NEAR(pl.position.y, -pr.position.y, 1e-9);
        EXPECT_NEAR(pl.position.z, pr.position.z, 1e-9);
        some_lateral = some_lateral || std::fabs(pr.position.y) > 1e-3;
        // Reflection in y = 0: roll and yaw change sign, pitch stays.
        double rr, rp, ry, lr, lp, ly;
        pr.rotation.getRPY(rr, rp, ry);
        pl.rotation.getRPY(lr, lp, ly);
        EXPECT_NEAR(lr, -rr, 1e-9);
        EXPECT_NEAR(lp, rp, 1e-9);
        EXPECT_NEAR(ly, -ry, 1e-9);
    }
    EXPECT_TRUE(some_lateral);
}

TEST(BuiltinHands, PassCheckUrdf) {
    if (access("/usr/bin/check_urdf", X_OK) != 0) GTEST_SKIP() << "check_urdf not installed";
    // The process id keeps test runs going on at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("kova_hands_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (bool right : {true, false}) {
        const auto path = dir / (right ? "right.urdf" : "left.urdf");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before check_urdf opens it.
        std::ofstream(path, std::ios::binary) << builtin_hand_urdf(right);
        const std::string cmd = "/usr/bin/check_urdf '" + path.string() + "' > '" + (dir / "out.txt").string() + "' 2>&1";
        const int rc = std::system(cmd.c_str());
        // std::system returns a wait status, not the exit code; on Linux an exit code of 1 arrives
        // as 256. WEXITSTATUS has a meaning only after a normal exit, so that is asserted first.
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), 0) << (right ? "right" : "left");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

using kova::algorithms::wrist_to_emf_tx_from_urdf;

TEST(WristToEmfTx, ReadsTheTransmitterJointOfEachBuiltin) {
    for (bool right : {true, false}) {
        const auto t = wrist_to_emf_tx_from_urdf(builtin_hand_urdf(right));
        ASSERT_TRUE(t) << t.error();
        auto m = parse(right);
        const auto& o = m->getJoint("emf_tx_base_fixed")->parent_to_joint_origin_transform;
        EXPECT_FLOAT_EQ(t->translation[0], float(o.position.x));
        EXPECT_FLOAT_EQ(t->translation[1], float(o.position.y));
        EXPECT_FLOAT_EQ(t->translation[2], float(o.position.z));
        double r, p, y;
        o.rotation.getRPY(r, p, y);
        // The angles come from the parser but go through the library's own conversion, so the
        // signs of the quaternions agree and components can be compared directly.
        const auto want = kova::algorithms::quaternion_from_rpy(float(r), float(p), float(y));
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(t->rotation[i], want[i], 1e-6) << i;
        // An identity transform, the result for a missing joint, has a sum of 0 here. Asking for
        // more than 1 cm shows that a real offset was read.
        EXPECT_GT(std::fabs(t->translation[0]) + std::fabs(t->translation[1]) + std::fabs(t->translation[2]), 0.01f);
    }
    EXPECT_EQ(wrist_to_emf_tx_from_urdf(builtin_hand_urdf(true))->translation[1],
              -wrist_to_emf_tx_from_urdf(builtin_hand_urdf(false))->translation[1]);
}

TEST(WristToEmfTx, MissingJointIsIdentityAndBadTextAnError) {
    kova_test::LogCapture log;
    // The only joint has another name and an offset of 1 2 3, so an identity result proves that no
    // other joint is used in its place.
    const auto t = wrist_to_emf_tx_from_urdf(
        "<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/><joint name=\"j\" type=\"fixed\"><parent link=\"a\"/>"
        "<child link=\"b\"/><origin xyz=\"1 2 3\"/></joint></robot>");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, kova::algorithms::RigidTransform{});
    EXPECT_EQ(log.count("hand_ik: URDF missing 'emf_tx_base_fixed' joint, using identity wrist\u2192emf_tx (downstream "
                        "tf_static / tip_poses will be wrong)"),
              1u);
    // Empty, cut off and non-XML text must each come back as an error value, unlike the missing
    // joint, which only logs a line.
    for (const char* bad : {"", "<robot", "not xml at all"}) {
        const auto e = wrist_to_emf_tx_from_urdf(bad);
        ASSERT_FALSE(e) << bad;
        EXPECT_TRUE(e.error().starts_with("Failed to parse URDF string: ")) << e.error();
        // The message has to go on after the prefix, so that it carries some detail about the
        // failure.
        EXPECT_GT(e.error().size(), std::string_view("Failed to parse URDF string: ").size());
    }
}

}  // namespace
