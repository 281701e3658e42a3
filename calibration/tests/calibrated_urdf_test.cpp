/*
 * Checks the URDF that is written from a hand model by patching the base document. Two tests walk
 * the base and the output line by line, which works because patching keeps the line count. One of
 * them limits which elements may change, and the other feeds the base document's own metacarpal
 * origins back in and expects its palm lines again. The last test reads the output back as a
 * kinematic chain and compares it with the model's own forward kinematics.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "calib_fixture.hpp"
#include "tarsel/calibrate.hpp"
#include "tarsel/mirror.hpp"
#include "tarsel/urdf.hpp"

using namespace tarsel;
using tarsel_test::default_model;

namespace {

// getline drops the newline, and a newline at the very end of the text adds no empty last line.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Attribute values of a self-closing line, so a patched "<x a=\"1\"/>" compares equal to "<x a=\"1\" />".
std::optional<XmlElement> element_of(std::string line) {
    // Cuts from the first '<' to the last '>', both included. With two leading spaces and <x
    // a="1"/>, b is 2 and the last '>' is at 11, so ten characters are parsed. The line must hold
    // a tag, since substr throws when b is npos.
    const auto b = line.find('<');
    return parse_start_tag(line.substr(b, line.rfind('>') - b + 1));
}

}  // namespace

TEST(CalibratedUrdf, OnlyPatchedElementsChange) {
    const auto model = tarsel_test::perturbed(default_model(), 3.0, 9);
    const auto text = write_calibrated_urdf(model);
    ASSERT_TRUE(text.has_value()) << text.error();
    const auto base = lines_of(base_hand_urdf());
    const auto out = lines_of(*text);
    ASSERT_EQ(base.size(), out.size());
    int changed = 0;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (base[i] == out[i]) continue;
        ++changed;
        const auto e = element_of(out[i]);
        ASSERT_TRUE(e) << out[i];
        EXPECT_TRUE(e->name == "origin" || e->name == "cylinder") << out[i];
        EXPECT_TRUE(out[i].ends_with("\"/>")) << out[i];
        if (e->name == "origin") {
            ASSERT_EQ(e->attributes.size(), 2u);
            EXPECT_EQ(e->attributes[0].first, "xyz");
            EXPECT_EQ(e->attributes[1].first, "rpy");
        } else {
            EXPECT_EQ(*e->attribute("radius"), "0.0015");
        }
    }
    // Without this bound, an output equal to the base would pass, as the loop would skip every
    // line.
    EXPECT_GT(changed, 40);
    // thumb_cmc_rot: rpy forced to zero, xyz text kept.
    const auto cmc = text->find("<joint name=\"thumb_cmc_rot\"");
    ASSERT_NE(cmc, std::string::npos);
    const auto origin = text->find("<origin", cmc);
    EXPECT_EQ(text->substr(origin, text->find('>', origin) - origin + 1),
              "<origin xyz=\"0 0 0\" rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>");
}

// A model whose metacarpal origins are those of the base document.
HandModel template_metacarpals() {
    HandModel m = default_model();
    const std::string_view doc = base_hand_urdf();
    // Listed in finger order, because f also picks the model slot: 0 is the thumb and f - 1
    // indexes the other four.
    static constexpr const char* joints[5] = {"thumb_metacarpal_fixed", "index_finger_metacarpal_fixed",
                                              "middle_finger_metacarpal_fixed", "ring_finger_metacarpal_fixed",
                                              "pinky_metacarpal_fixed"};
    for (std::size_t f = 0; f < 5; ++f) {
        // The closing quote is part of the search text, so a joint whose name merely starts the
        // same way does not match.
        const auto j = doc.find(std::string("<joint name=\"") + joints[f] + "\"");
        const auto o = doc.find("<origin", j);
        const auto e = parse_start_tag(doc.substr(o, doc.find('>', o) - o + 1));
        const Vec3 xyz = parse_vec3(*e->attribute("xyz")).value() * 1000.0;
        (f == 0 ? m.thumb : m.fingers[f - 1]).meta_pos = xyz;
    }
    return m;
}

TEST(CalibratedUrdf, TemplateMetacarpalsGivePalmLinesOfBase) {
    const auto text = write_calibrated_urdf(template_metacarpals());
    ASSERT_TRUE(text.has_value());
    const auto base = lines_of(base_hand_urdf());
    const auto out = lines_of(*text);
    int palm_lines = 0;
    bool in_palm = false;
    for (std::size_t i = 0; i < base.size(); ++i) {
        // The flag is set on the opening line and cleared on the closing one before it is tested,
        // so the opening line is compared and the closing line is not.
        if (base[i].find("<visual name=\"wrist_palm_") != std::string::npos) in_palm = true;
        if (base[i].find("</visual>") != std::string::npos) in_palm = false;
        if (!in_palm) continue;
        const auto a = element_of(base[i]);
        const auto b = element_of(out[i]);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->attributes, b->attributes) << base[i] << "\n" << out[i];
        ++palm_lines;
    }
    // Keeps the test from passing when no palm block was found and nothing was compared.
    EXPECT_EQ(palm_lines, 5 * 8);
}

TEST(CalibratedUrdf, UrdfForwardKinematicsEqualsModel) {
    const auto model = tarsel_test::perturbed(default_model(), 3.0, 4);
    const auto text = write_calibrated_urdf(model);
    ASSERT_TRUE(text.has_value());
    auto chain = urdf_chain_from_text(*text);
    ASSERT_TRUE(chain.has_value()) << chain.error();
    const auto limits = default_joint_limits();
    std::mt19937 rng(2);
    for (int trial = 0; trial < 5; ++trial) {
        const auto theta = tarsel_test::random_theta(limits, rng);
        for (std::size_t f = 0; f < 5; ++f) {
            const auto q = finger_slice(theta, f);
            // The chain is reused through all trials, so a finger's angles are set just before its
            // pose is read.
            chain->set_angles(f, q);
            const Transform t = chain->world(chain->finger_chains[f].back());
            const auto fk = finger_fk(model, f, q);
            // The URDF numbers carry ten decimals of metres.
            EXPECT_LT((1000.0 * t.p - fk.frames[5].position).norm(), 1e-5) << f;
            // Angles are written with ten decimals too, so rounding adds at most 5e-11 rad for
            // each number, well inside this limit.
            EXPECT_LT((t.r - fk.frames[5].rotation).norm(), 1e-8) << f;
        }
    }
}
