/*
 * Checks the built-in hand URDF and the code that loads, walks and re-roots URDF text. The base
 * document is compared with its generator, with check_urdf and with fixed counts; its kinematics
 * are compared with a second chain that KDL builds from the same text. Further tests move the root
 * between the transmitter and the wrist and back, and pin number formatting, block search and
 * error texts. Most inputs are small edits of base(), and tests that need files or commands keep
 * them in temporary directories and change PATH only for a scope.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <regex>

#include <Eigen/Geometry>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/tree.hpp>
#include <urdf_parser/urdf_parser.h>

#include "kova/testing/paths.hpp"
#include "tarsel/urdf.hpp"
#include "test_util.hpp"

namespace {

using tarsel::Vec3;
using tarsel_test::TempDir;

// Returns an owned copy, so tests can edit it or pass it on as a string.
std::string base() { return std::string(tarsel::base_hand_urdf()); }

TEST(BaseHandUrdf, LayoutAndSize) {
    const std::string t = base();
    // An exact byte count: a change to the built-in document, even in blanks, has to be matched
    // here.
    EXPECT_EQ(t.size(), 36261u);
    EXPECT_TRUE(t.starts_with("<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"right_hand\">\n"));
    EXPECT_TRUE(t.ends_with("</robot>"));
    // Counts matches by searching again one character after each hit. The needles for links and
    // joints start with a line feed and exactly two blanks, so that only elements directly under
    // robot are counted.
    auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("\n  <link name="), 48u);
    // One less than the links, as in a tree: every link but the root hangs on one joint.
    EXPECT_EQ(count("\n  <joint name="), 47u);
    EXPECT_EQ(count("<!--"), 0u);
    // Matches the moving joints of the hand: 5 for the thumb and 4 for each of the four fingers, 5
    // + 4 * 4 = 21.
    EXPECT_EQ(count("<limit lower=\"-3.1415926536\" upper=\"3.1415926536\" effort=\"1.0\" velocity=\"1.0\" />"), 21u);
}

TEST(BaseHandUrdf, PassesCheckUrdf) {
    // Looks for the tool at a fixed path, so a machine without it skips the test and does not fail
    // it.
    if (access("/usr/bin/check_urdf", X_OK) != 0) GTEST_SKIP() << "check_urdf not installed";
    TempDir dir;
    const std::string path = dir.write("base.urdf", base());
    const std::string cmd = "/usr/bin/check_urdf '" + path + "' > '" + (dir.path() / "out.txt").string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    // The exit code can be read from the status only if the command ended normally and not by a
    // signal.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
}

TEST(BaseHandUrdf, MatchesItsGenerator) {
    TempDir dir;
    const std::string out = (dir.path() / "gen.urdf").string();
    const std::string cmd = "python3 '" + kova::testing::from_binary(TARSEL_SOURCE_DIR) + "/tools/gen_base_hand_urdf.py' > '" + out + "'";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "python3 not available";
    // Opened in binary so that the comparison is byte for byte, line feeds included.
    std::ifstream in(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, base());
}

TEST(BaseHandUrdf, LoadsIntoFiveFingerChains) {
    auto m = tarsel::urdf_chain_from_text(base());
    ASSERT_TRUE(m) << m.error();
    // Thumb first, then index, middle, ring and pinky; the same finger order holds in the other
    // tests.
    const std::size_t dofs[] = {5, 4, 4, 4, 4};
    for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(m->finger_dof(f), dofs[f]);
    EXPECT_LT((m->wrist_translation - Vec3(0, 0.03, 0.045)).norm(), 1e-15);
    // The order is x, y, z, w, so this is the identity rotation.
    EXPECT_EQ(m->wrist_quaternion, Eigen::Vector4d(0, 0, 0, 1));
    // Palm line values of the document agree with the metacarpal positions they draw.
    const Vec3 meta(0.04, 0, -0.029);
    // The length is sqrt(0.04^2 + 0.029^2), about 0.0494. With ten decimals that is 12 characters
    // including "0.", so the cut keeps the whole number.
    EXPECT_NE(base().find("<cylinder radius=\"0.0015\" length=\"" + tarsel::format_number(meta.norm()).substr(0, 12) + "\""),
              std::string::npos);
}

// ---- independent FK with orocos-kdl, built straight from the urdfdom model
KDL::Frame kdl_frame(const urdf::Pose& p) {
    // Both sides use the order x, y, z, w here, so the parts are passed straight through.
    return KDL::Frame(KDL::Rotation::Quaternion(p.rotation.x, p.rotation.y, p.rotation.z, p.rotation.w),
                      KDL::Vector(p.position.x, p.position.y, p.position.z));
}

// Copies the subtree below link into the KDL tree, depth first. The segment for link must already
// be in the tree, because KDL attaches a new segment by the name of its parent.
void add_children(KDL::Tree& tree, const urdf::ModelInterface& model, const urdf::LinkConstSharedPtr& link) {
    for (const auto& child : link->child_links) {
        const auto& j = child->parent_joint;
        const KDL::Frame origin = kdl_frame(j->parent_to_joint_origin_transform);
        const KDL::Vector axis(j->axis.x, j->axis.y, j->axis.z);
        // KDL wants the axis in the parent's frame, while URDF gives it in the joint's own frame,
        // so it is turned by the origin's rotation. Other joint types become None and take no
        // entry in the joint vector, which keeps the joint count equal to the finger's degrees of
        // freedom.
        KDL::Joint kj = j->type == urdf::Joint::REVOLUTE || j->type == urdf::Joint::CONTINUOUS
                            ? KDL::Joint(j->name, origin.p, origin.M * axis, KDL::Joint::RotAxis)
                            : KDL::Joint(j->name, KDL::Joint::None);
        tree.addSegment(KDL::Segment(child->name, kj, origin), link->name);
        // Goes down only after the child has been added, since its own children are attached to it
        // by name.
        add_children(tree, model, child);
    }
}

// Compares pose, Jacobian and tip position with KDL for 25 random joint vectors per finger. Both
// sides are built from the same edited text, so a difference comes from the kinematics and not
// from the input.
TEST(UrdfChain, FkAndJacobianMatchKdl) {
    // Use a rotated transmitter and tilted coils so the comparison is not axis-aligned.
    std::string text = base();
    text = tarsel_test::replace_once(text, "<origin xyz=\"0.0000000000 0.0300000000 0.0450000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\" />",
                                     "<origin xyz=\"0.0100000000 0.0300000000 0.0450000000\" rpy=\"0.3 -0.2 0.5\" />");
    text = tarsel_test::replace_once(text, "<origin xyz=\"0.0000000000 -0.0050000000 0.0050000000\" />",
                                     "<origin xyz=\"0.001 -0.005 0.005\" rpy=\"0.1 0.2 -0.3\" />");
    auto doc = urdf::parseURDF(text);
    ASSERT_TRUE(doc);
    // The root link is no segment of its own in KDL, so the tree has to be created with its name
    // before the children can be attached.
    KDL::Tree tree(doc->getRoot()->name);
    add_children(tree, *doc, doc->getRoot());
    auto model = tarsel::urdf_chain_from_text(text);
    ASSERT_TRUE(model) << model.error();

    const char* coil_links[] = {"thumb_rx_coil", "index_rx_coil", "middle_rx_coil", "ring_rx_coil", "pinky_rx_coil"};
    // The fixed seed makes a run repeatable, so a failing pose can be found again.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    for (std::size_t f = 0; f < 5; ++f) {
        KDL::Chain chain;
        ASSERT_TRUE(tree.getChain("emf_tx", coil_links[f], chain));
        // The joint vector is shared by both sides, so the counts must agree before index i can
        // mean the same joint in each.
        ASSERT_EQ(chain.getNrOfJoints(), model->finger_dof(f));
        KDL::ChainFkSolverPos_recursive fk(chain);
        KDL::ChainJntToJacSolver jac(chain);
        for (int rep = 0; rep < 25; ++rep) {
            const unsigned n = chain.getNrOfJoints();
            KDL::JntArray q(n);
            std::vector<double> qv(n);
            // Fills the KDL array and the plain vector with the same value in one go.
            for (unsigned i = 0; i < n; ++i) q(i) = qv[i] = u(rng);
            KDL::Frame end;
            ASSERT_GE(fk.JntToCart(q, end), 0);
            KDL::Jacobian kj(n);
            ASSERT_GE(jac.JntToJac(q, kj), 0);

            // The angles are stored in the model, so this must come before the Jacobian, the end
            // pose and the tip are asked for.
            model->set_angles(f, qv);
            tarsel::Transform mine;
            // The call also writes the end pose it worked out into mine, which is checked against
            // KDL separately from end_pose.
            const tarsel::Jacobian jm = model->jacobian(f, &mine);
            const tarsel::Transform pose = model->end_pose(f);
            for (int r = 0; r < 3; ++r) {
                EXPECT_NEAR(pose.p[r], end.p(r), 1e-12);
                EXPECT_NEAR(mine.p[r], end.p(r), 1e-12);
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(pose.r(r, c), end.M(r, c), 1e-12);
            }
            // KDL gives the base-frame Jacobian at the end point; ours is the body form.
            for (unsigned c = 0; c < n; ++c) {
                // KDL keeps the linear part in rows 0 to 2 and the angular part in rows 3 to 5;
                // the model's Jacobian uses the same layout.
                const Vec3 lin(kj(0, c), kj(1, c), kj(2, c)), ang(kj(3, c), kj(4, c), kj(5, c));
                // R^T turns a base-frame vector into the end frame. With the end turned 90 degrees
                // about z, a base velocity (1, 0, 0) becomes (0, -1, 0).
                const Vec3 bl = pose.r.transpose() * lin, ba = pose.r.transpose() * ang;
                for (int r = 0; r < 3; ++r) {
                    EXPECT_NEAR(jm(r, c), bl[r], 1e-12);
                    EXPECT_NEAR(jm(r + 3, c), ba[r], 1e-12);
                }
            }
            // The tip node follows the finger's joints.
            const KDL::Frame tip_frame = [&] {
                KDL::Chain tip_chain;
                // The tip link carries the tip joint's name without its last six characters, and
                // getChain asks for links, not joints.
                tree.getChain("emf_tx", std::string(tarsel::kTipJoints[f]).substr(0, std::string(tarsel::kTipJoints[f]).size() - 6), tip_chain);
                KDL::ChainFkSolverPos_recursive tfk(tip_chain);
                KDL::Frame out;
                KDL::JntArray tq(tip_chain.getNrOfJoints());
                // Takes the leading values of qv, which relies on the tip chain having the same
                // joints, in the same order, as the start of the coil chain.
                for (unsigned i = 0; i < tip_chain.getNrOfJoints(); ++i) tq(i) = qv[i];
                tfk.JntToCart(tq, out);
                return out;
            }();
            const Vec3 tip = model->tip_position(f);
            for (int r = 0; r < 3; ++r) EXPECT_NEAR(tip[r], tip_frame.p(r), 1e-12);
        }
    }
}

TEST(UrdfTree, AnyRootNoFingerChainsAndJointLimits) {
    // The wrist-rooted form has no transmitter joint and is still a tree to walk.
    const auto wrist = tarsel::reroot_to_wrist_base(base());
    ASSERT_TRUE(wrist);
    // The chain loader needs the joint from the transmitter to the wrist, which re-rooting has
    // replaced, so it must refuse a text that the tree loader accepts.
    EXPECT_FALSE(tarsel::urdf_chain_from_text(*wrist));
    const auto tree = tarsel::urdf_tree_from_text(*wrist);
    ASSERT_TRUE(tree) << tree.error();
    // There is one node per joint and not per link: the 48 links include the root, which has no
    // parent joint.
    EXPECT_EQ(tree->nodes.size(), 47u);
    for (const auto& n : tree->nodes) {
        if (n.kind == tarsel::JointKind::Fixed) {
            // Limits are optional, and a fixed joint has none.
            EXPECT_FALSE(n.limits) << n.joint_name;
        } else {
            ASSERT_TRUE(n.limits) << n.joint_name;
            EXPECT_EQ(n.limits->lower, -3.1415926536);
            EXPECT_EQ(n.limits->upper, 3.1415926536);
        }
    }
    // A chain of three links, a to b by spin and b to c by bend, shows the two cases side by side:
    // a continuous joint without a limit element and a revolute joint with one.
    const auto small = tarsel::urdf_tree_from_text(
        "<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/><link name=\"c\"/>"
        "<joint name=\"spin\" type=\"continuous\"><parent link=\"a\"/><child link=\"b\"/><axis xyz=\"0 0 1\"/></joint>"
        "<joint name=\"bend\" type=\"revolute\"><parent link=\"b\"/><child link=\"c\"/><axis xyz=\"1 0 0\"/>"
        "<limit lower=\"-0.5\" upper=\"1.25\" effort=\"1\" velocity=\"1\"/></joint></robot>");
    ASSERT_TRUE(small) << small.error();
    ASSERT_EQ(small->nodes.size(), 2u);
    EXPECT_FALSE(small->nodes[0].limits);
    ASSERT_TRUE(small->nodes[1].limits);
    EXPECT_EQ(small->nodes[1].limits->lower, -0.5);
    EXPECT_EQ(small->nodes[1].limits->upper, 1.25);
    // The parent is an index into nodes: bend hangs on link b, which is moved by spin, node 0.
    EXPECT_EQ(small->nodes[1].parent, 0);
}

TEST(FormatNumber, TenDecimals) {
    struct Case {
        double v;
        const char* text;
    };
    // Minus zero loses its sign, but a tiny negative number keeps it although all its printed
    // digits are zero. The value 5e-11 cannot be stored exactly in binary, so it is no true tie
    // and goes to the nearest tenth decimal, here upward.
    const Case cases[] = {{0.03, "0.0300000000"},     {-0.0, "0.0000000000"},       {-1e-12, "-0.0000000000"},
                          {1.0, "1.0000000000"},      {-0.0441, "-0.0441000000"},   {0.785398163397, "0.7853981634"},
                          {1e20, "100000000000000000000.0000000000"}, {0.00000000005, "0.0000000001"}};
    for (const auto& c : cases) EXPECT_EQ(tarsel::format_number(c.v), c.text) << c.v;
    // An exact binary tie rounds to even: 2^-11 = 0.00048828125 exactly.
    EXPECT_EQ(tarsel::format_number(0.00048828125), "0.0004882812");
}

// The result is a pair of offsets, start and one past the end. The block covers whole lines, from
// the indentation to the line feed after the element, so cutting it out leaves no blank line
// behind.
TEST(FindXmlBlock, Boundaries) {
    const std::string t = "<robot>\n  <link name=\"a\">\n    <x/>\n  </link>\n  <link name=\"b\" />\n<link  name=\"c\"/>\n</robot>";
    auto a = tarsel::find_xml_block(t, "link", "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(t.substr(a->first, a->second - a->first), "  <link name=\"a\">\n    <x/>\n  </link>\n");
    auto b = tarsel::find_xml_block(t, "link", "b");
    ASSERT_TRUE(b);
    // An element without content ends at its own "/>", and its line feed belongs to the block as
    // well.
    EXPECT_EQ(t.substr(b->first, b->second - b->first), "  <link name=\"b\" />\n");
    EXPECT_FALSE(tarsel::find_xml_block(t, "link", "c"));  // two blanks before name=
    EXPECT_FALSE(tarsel::find_xml_block(t, "joint", "a"));
    // First occurrence wins, even inside a comment.
    const std::string c = "<!-- <link name=\"a\"> -->\n<link name=\"a\"></link>\n";
    auto first = tarsel::find_xml_block(c, "link", "a");
    ASSERT_TRUE(first);
    // The tag itself is found at offset 5, but the block begins at the start of its line, so the
    // comment opener is included.
    EXPECT_EQ(first->first, 0u);
    // A block at the very start of the text, without a line feed after it.
    // A "/" followed by blanks before ">" still closes the element.
    auto spaced = tarsel::find_xml_block("<link name=\"y\" / >\n<next/>", "link", "y");
    ASSERT_TRUE(spaced);
    // The tag takes 18 characters and the line feed one more, so the end is 19 and the next
    // element is left out.
    EXPECT_EQ(spaced->second, 19u);
    auto s = tarsel::find_xml_block("<link name=\"z\"/>", "link", "z");
    ASSERT_TRUE(s);
    // The text ends right after the tag, so the end is simply its length, 16.
    EXPECT_EQ(s->second, 16u);
}

// Lists the start tags directly under robot, in document order and without the angle brackets. It
// goes by layout and not by parsing: such an element follows a line feed and exactly two blanks,
// so deeper lines do not match. The line <link name="b" /> gives: link name="b" /.
std::vector<std::string> top_level_elements(const std::string& t) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = t.find("\n  <", pos)) != std::string::npos) {
        // Steps over the four characters of the search text, to the first one after "<". A slash
        // there means a closing tag, which is passed over.
        pos += 4;
        if (t[pos] == '/') continue;
        out.push_back(t.substr(pos, t.find('>', pos) - pos));
    }
    return out;
}

TEST(Reroot, ThereAndBackGivesTheSameElements) {
    const std::string t = base();
    auto wrist = tarsel::reroot_to_wrist_base(t);
    ASSERT_TRUE(wrist) << wrist.error().message();
    const auto elems = top_level_elements(*wrist);
    // Must hold before the first three entries are indexed below.
    ASSERT_GE(elems.size(), 3u);
    // The new root comes first, then the joint that replaces the old one, then the link that used
    // to be the root's child side of it.
    EXPECT_EQ(elems[0], "link name=\"wrist\"");
    EXPECT_EQ(elems[1], "joint name=\"emf_tx_base_fixed\" type=\"fixed\"");
    EXPECT_EQ(elems[2], "link name=\"emf_tx_base\"");
    // The original origin is (0, 0.03, 0.045) without rotation, so its inverse is the same offset
    // with the signs turned.
    EXPECT_NE(wrist->find("  <joint name=\"emf_tx_base_fixed\" type=\"fixed\">\n    <parent link=\"wrist\" />\n"
                          "    <child link=\"emf_tx_base\" />\n"
                          "    <origin xyz=\"0.0000000000 -0.0300000000 -0.0450000000\" rpy=\"0.0000000000 "
                          "0.0000000000 0.0000000000\"/>\n  </joint>\n"),
              std::string::npos);

    auto back = tarsel::reroot_to_emf_tx(*wrist);
    ASSERT_TRUE(back) << back.error().message();
    // Names, types and order must all survive the round trip, because whole start tags are
    // compared in sequence.
    EXPECT_EQ(top_level_elements(*back), top_level_elements(t));
    // Only the replaced joint's origin line differs (written without the blank before "/>").
    EXPECT_EQ(tarsel_test::replace_once(*back, "rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>",
                                        "rpy=\"0.0000000000 0.0000000000 0.0000000000\" />"),
              t);
    auto model = tarsel::urdf_chain_from_text(*back);
    ASSERT_TRUE(model);
    EXPECT_LT((model->wrist_translation - Vec3(0, 0.03, 0.045)).norm(), 1e-15);
}

TEST(Reroot, InvertsRotatedOrigin) {
    // With a rotation, negating the offset is no longer enough: the inverse also has to turn it by
    // R^T, which the plain base document cannot show.
    std::string t = tarsel_test::replace_once(base(),
                                              "<origin xyz=\"0.0000000000 0.0300000000 0.0450000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\" />",
                                              "<origin xyz=\"0.01 0.03 0.045\" rpy=\"0.3 -0.2 0.5\" />");
    auto wrist = tarsel::reroot_to_wrist_base(t);
    ASSERT_TRUE(wrist);
    auto m = tarsel::urdf_chain_from_text(tarsel::reroot_to_emf_tx(*wrist).value());
    ASSERT_TRUE(m) << m.error();
    // The tolerance is wider than in the unrotated test because the numbers pass through text with
    // ten decimals on each of the two trips, and each rounding can shift a value by up to 5e-11.
    EXPECT_LT((m->wrist_translation - Vec3(0.01, 0.03, 0.045)).norm(), 1e-9);
    // Eigen's constructor takes w first, while the stored quaternion has it last, at index 3.
    const Eigen::Quaterniond q(m->wrist_quaternion[3], m->wrist_quaternion[0], m->wrist_quaternion[1], m->wrist_quaternion[2]);
    EXPECT_LT((q.toRotationMatrix() - tarsel::rpy_to_rotation(0.3, -0.2, 0.5)).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(Reroot, ErrorTexts) {
    // The base document is already rooted at the transmitter, so the joint that marks the wrist
    // form is absent.
    auto e = tarsel::reroot_to_emf_tx(base());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "missing expected joint 'emf_tx_base_fixed' \u2014 input URDF is not in wrist-base form");
    auto wrist = tarsel::reroot_to_wrist_base(base()).value();
    // The second call gets a text that is already in wrist form, the mirror case of the one above.
    e = tarsel::reroot_to_wrist_base(wrist);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "missing expected joint 'emf_tx_to_wrist' \u2014 input URDF is not in tx-base form");

    testing::internal::CaptureStderr();
    e = tarsel::reroot_to_wrist_base("<robot name=\"x\"><link name=\"a\"/>");
    // Ends the capture before the first assertion, so that a failed one cannot return with stderr
    // still redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "URDF parse failed");
    // The message stays short and fixed; the parser's own reason is kept apart in cause.
    EXPECT_FALSE(e.error().cause.empty());
    EXPECT_EQ(err, "");  // the parser's console output is silenced

    // Two blanks are valid XML, so the text parses, but the block is looked up as literal text
    // with one blank and is not found.
    const std::string spaced = tarsel_test::replace_once(base(), "<link name=\"emf_tx\">", "<link  name=\"emf_tx\">");
    e = tarsel::reroot_to_wrist_base(spaced);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "XML block boundary not found for link 'emf_tx'");
}

TEST(OriginElement, KeepsOrDefaultsAttributes) {
    auto existing = tarsel::parse_start_tag("<origin xyz=\"1 2 3\" />");
    ASSERT_TRUE(existing);
    // The second argument sets xyz and the third rpy. An empty one keeps the attribute that is
    // there, or falls back to "0 0 0" as in the next case. The -0.0 is written without its sign.
    auto e = tarsel::origin_element(*existing, std::nullopt, Vec3(0.1, -0.0, 0.2));
    EXPECT_EQ(tarsel::write_empty_element(e), "<origin xyz=\"1 2 3\" rpy=\"0.1000000000 0.0000000000 0.2000000000\"/>");
    e = tarsel::origin_element(*tarsel::parse_start_tag("<origin/>"), std::nullopt, std::nullopt);
    EXPECT_EQ(tarsel::write_empty_element(e), "<origin xyz=\"0 0 0\" rpy=\"0 0 0\"/>");
    // Raw attribute text is kept and escaped once more on writing.
    e = tarsel::origin_element(*tarsel::parse_start_tag("<origin rpy=\"a&amp;b\" xyz='0 0 1'>"), Vec3(1, 2, 3), std::nullopt);
    // The "&" of the kept text is escaped again, which turns "&amp;" into "&amp;amp;". The
    // attributes come out with xyz first although the input has rpy first.
    EXPECT_EQ(tarsel::write_empty_element(e), "<origin xyz=\"1.0000000000 2.0000000000 3.0000000000\" rpy=\"a&amp;amp;b\"/>");
}

TEST(LoadUrdfChain, PathAndDocumentErrors) {
    TempDir dir;
    // A failed ASSERT leaves only this lambda, so the remaining cases still run.
    auto expect_error = [](const std::string& path, const std::string& text) {
        auto m = tarsel::load_urdf_chain(path);
        ASSERT_FALSE(m) << path;
        EXPECT_EQ(m.error(), text);
    };
    // A name without a dot has no extension, and the loader stops there without trying to open it.
    expect_error("hand", "Failed to load URDF hand: failed to get extension from hand");
    // A leading dot starts a hidden file's name and not an extension, so ".xacro" is refused in
    // the same way.
    const std::string dotted = (dir.path() / ".xacro").string();
    expect_error(dotted, "Failed to load URDF " + dotted + ": failed to get extension from " + dotted);
    // The expected text is that of a file that cannot be opened, not of a command that failed, so
    // the upper-case extension is handled as a plain document.
    const std::string missing = (dir.path() / "missing.XACRO").string();
    expect_error(missing, "Failed to load URDF " + missing + ": No such file or directory (os error 2)");

    const std::string no_pinky = dir.write("a.urdf", tarsel_test::replace_once(base(), "\"pinky_rx_coil_fixed\"", "\"pinky_rx_coil_x\""));
    expect_error(no_pinky, "URDF missing joint 'pinky_rx_coil_fixed'");
    // With two joints missing, the error names the coil joint and not the wrist joint, so the
    // order in which they are looked up is part of the contract.
    std::string both = tarsel_test::replace_once(base(), "\"thumb_rx_coil_fixed\"", "\"thumb_rx_coil_x\"");
    both = tarsel_test::replace_once(both, "\"emf_tx_to_wrist\"", "\"emf_tx_to_wrist_x\"");
    expect_error(dir.write("b.urdf", both), "URDF missing joint 'thumb_rx_coil_fixed'");
    const std::string no_wrist = dir.write("c.urdf", tarsel_test::replace_once(base(), "\"emf_tx_to_wrist\"", "\"w\""));
    expect_error(no_wrist, "URDF missing joint 'emf_tx_to_wrist'");

    // The byte 0xff cannot occur in UTF-8, so the file is refused while it is being read.
    const std::string bad_utf8 = dir.write("d.urdf", "<robot name=\"\xff\"/>");
    expect_error(bad_utf8, "Failed to load URDF " + bad_utf8 + ": stream did not contain valid UTF-8");

    testing::internal::CaptureStderr();
    // The joint refers to links that are not declared, which the parser rejects while building the
    // tree.
    auto m = tarsel::load_urdf_chain(dir.write("e.urdf", "<robot name=\"r\"><joint name=\"j\" type=\"fixed\"><parent link=\"a\"/><child link=\"b\"/></joint></robot>"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with("Failed to load URDF ")) << m.error();
    // The prefix is followed by the directory, then "/e.urdf" with 7 characters and ": " with 2,
    // which makes the 9. Anything longer means that the parser's reason was added.
    EXPECT_GT(m.error().size(), std::string("Failed to load URDF ").size() + dir.path().string().size() + 9);
    EXPECT_EQ(err, "");
}

// Runs `body` on a thread with a small stack, as a worker of an embedding application might have.
void on_small_stack(const std::function<void()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 KiB is far less than the usual default of several megabytes, so deep recursion would run
    // out of stack here first.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    // Captures nothing, so that it converts to the plain function pointer that pthread_create
    // takes; the body travels through the void pointer.
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // Passing the address of body is enough because the join below waits for the thread, so the
    // caller's object outlives its use. The const_cast only fits the void pointer; the trampoline
    // restores const.
    ASSERT_EQ(pthread_create(&t, &attr, trampoline, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

// Forty thousand nested elements once overflowed the stack inside the XML parser and ended the process.
TEST(LoadUrdfChain, DeepNestingIsRefusedNotACrash) {
    TempDir dir;
    std::string deep = "<robot name=\"r\">";
    for (int i = 0; i < 40000; ++i) deep += "<a>";
    for (int i = 0; i < 40000; ++i) deep += "</a>";
    deep += "</robot>";
    const std::string path = dir.write("deep.urdf", deep);
    // Nesting that stays under the bound, hidden in comments, CDATA and quoted values, or closed at
    // once, does not count.
    std::string fine = "<robot name=\"right_hand\"><!-- <a><a><a> --><x note='a > b /> <c>'><![CDATA[<d><d>]]>";
    // With robot and x around them, the 200 open elements reach 202 levels, and the inner <b/>
    // makes 203, under the bound of 256. The quoted "/" just before ">" must not be taken for a
    // self-closing tag.
    for (int i = 0; i < 200; ++i) fine += "<a k=\"/\"><b/>";
    for (int i = 0; i < 200; ++i) fine += "</a>";
    fine += "</x>";
    // Siblings closed at once: a count that missed their end would reach 5000 levels here.
    for (int i = 0; i < 5000; ++i) fine += "<e/>";
    const std::string base_text(base());
    // The new start replaces the robot tag, so the rest of the base document follows and the text
    // is still a complete hand.
    fine = tarsel_test::replace_once(base_text, "<robot name=\"right_hand\">", fine);
    const std::string wrist = tarsel::reroot_to_wrist_base(base_text).value();
    // The part after the first ">" is the nested elements with their closing robot tag, so it fits
    // exactly where the wrist document ended.
    const std::string deep_wrist = tarsel_test::replace_once(wrist, "</robot>", deep.substr(deep.find('>') + 1));
    // Texts are built outside and only the loading runs on the small stack, through each of the
    // entry points: from a file, from text and by re-rooting.
    on_small_stack([&] {
        const auto file = tarsel::load_urdf_chain(path);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), "Failed to load URDF " + path + ": XML elements nested deeper than 256 levels");
        const auto text = tarsel::urdf_chain_from_text(deep);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "XML elements nested deeper than 256 levels");
        const auto reroot = tarsel::reroot_to_emf_tx(deep_wrist);
        ASSERT_FALSE(reroot);
        // The marker joint is present in this text, so the Parse kind shows that the refusal came
        // from the nesting and not from a missing joint.
        EXPECT_EQ(reroot.error().kind, tarsel::RerootError::Kind::Parse);
        const auto ok = tarsel::urdf_chain_from_text(fine);
        EXPECT_TRUE(ok) << ok.error();
    });
}

void write_script(const std::filesystem::path& p, const std::string& body) {
    // The temporary stream closes at the end of the statement. The script must be closed before it
    // is run, since Linux refuses to execute a file that is open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
}

TEST(LoadUrdfChain, XacroCommands) {
    // One directory holds the commands and the other the inputs, so the search path can point at a
    // place that has no commands in it.
    TempDir bin;
    TempDir dir;
    const std::string urdf_path = dir.write("base.urdf", base());
    const std::string xacro_path = dir.write("hand.xacro", "ignored");
    // Only `xacro` on the search path: it alone decides.
    write_script(bin.path() / "xacro", "/bin/cat '" + urdf_path + "'\n");
    {
        tarsel_test::ScopedEnv path("PATH", bin.path().string());
        auto m = tarsel::load_urdf_chain(xacro_path);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->finger_dof(0), 5u);
    }
    // `rosrun` exists but fails: its failure is reported and xacro is not tried.
    write_script(bin.path() / "rosrun", "echo out-text; echo err-text >&2; exit 3\n");
    {
        tarsel_test::ScopedEnv path("PATH", bin.path().string());
        auto m = tarsel::load_urdf_chain(xacro_path);
        ASSERT_FALSE(m);
        // Both output streams are reported whole. Each keeps the line feed that echo wrote, which
        // is why an empty line stands before the stderr heading.
        EXPECT_EQ(m.error(), "Failed to load URDF " + xacro_path + ": command error failed to xacro for " + xacro_path +
                                 "\n--- stdout\nout-text\n\n--- stderr\nerr-text\n");
    }
    // Neither command can be started.
    {
        // This directory holds only the two documents, so neither rosrun nor xacro can be found
        // there.
        tarsel_test::ScopedEnv path("PATH", dir.path().string());
        auto m = tarsel::load_urdf_chain(xacro_path);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), "Failed to load URDF " + xacro_path +
                                 ": failed to execute xacro; consider installing xacro by `apt-get install ros-*-xacro`: "
                                 "No such file or directory (os error 2)");
    }
    // The arguments travel as a vector: a path with shell metacharacters stays one argument.
    write_script(bin.path() / "rosrun", "[ \"$1 $2 $3\" = \"xacro xacro --inorder\" ] && [ -f \"$4\" ] && /bin/cat '" + urdf_path + "'\n");
    // A shell would split this name at the blank and the semicolon. The script prints the document
    // only if its fourth argument names an existing file, so a split path would make the load
    // fail.
    const std::string odd = dir.write("odd name; $(false).xacro", "x");
    {
        tarsel_test::ScopedEnv path("PATH", bin.path().string());
        auto m = tarsel::load_urdf_chain(odd);
        ASSERT_TRUE(m) << m.error();
    }
}

}  // namespace
