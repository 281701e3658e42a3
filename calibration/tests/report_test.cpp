#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "calib_fixture.hpp"
#include "kova/testing/paths.hpp"
#include "tarsel/report.hpp"
#include "tarsel/urdf.hpp"
#include "test_util.hpp"

using namespace tarsel;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fitted model, poses whose targets it reproduces except one finger, and its URDF texts.
struct ReportInput {
    HandModel m0 = tarsel_test::default_model();
    HandModel m;
    std::vector<PoseObservation> poses;
    std::vector<std::vector<double>> thetas;
    JointLimits limits = default_joint_limits();
    std::string wrist_urdf;
    std::string tx_path;
    tarsel_test::TempDir dir;

    ReportInput() {
        auto v = to_vec(m0);
        v[0] += 1.5, v[4] += 0.01, v[8] += 2.0, v[22] -= 0.5;
        m = from_vec(m0, v);
        const auto all = tarsel_test::pose_thetas(m, limits);
        const char* names[3] = {"palmFlat", "pinchLoop_index", "tableTop"};
        const std::size_t which[3] = {0, 1, 5};
        for (int k = 0; k < 3; ++k) {
            std::vector<FkFrame> t;
            for (std::size_t f = 0; f < 5; ++f) t.push_back(finger_fk(m, f, finger_slice(all[which[k]], f)).frames[5]);
            if (k == 2) t[3].position.x() += 5.0;
            poses.push_back({names[k], t, std::nullopt});
            thetas.push_back(all[which[k]]);
        }
        poses[0].theta_ref = std::vector<double>(21, 0.0);
        const auto tx = write_calibrated_urdf(m).value();
        wrist_urdf = reroot_to_wrist_base(tx).value();
        tx_path = dir.write("fit.urdf", tx);
    }
    BasicReport build() const {
        return build_basic_report(m0, m, poses, thetas, CostSigmas{}, limits, wrist_urdf, tx_path);
    }
};

}  // namespace

TEST(Report, FixedInputRendersGolden) {
    ReportInput in;
    BasicReport r = in.build();
    r.timestamp = "2026-03-07 14:05:09";
    // The IK section is fixed by hand: its numbers come from an iterative solver.
    r.ik.poses.clear();
    IkPoseReport ik{"palmFlat", {}, "index", 0.74, 0.4, 1.25, 2.5};
    const double confs[5] = {0.9, 0.4, 0.4, 1.0, 1.0};
    for (std::size_t f = 0; f < 5; ++f)
        ik.fingers.push_back({f == 0 ? std::vector<double>{12.5, -3.0, 0.0, -0.0, 22.04} : std::vector<double>{1, 2, 3, 4},
                              kFingerNames[f], confs[f], 1.0 + double(f), 2.0, f == 2});
    r.ik.poses.push_back(ik);
    const std::string text = render_basic_report(r);
    const std::string golden_path = kova::testing::from_binary(TARSEL_SOURCE_DIR) + "/tests/data/report_golden.md";
    if (std::getenv("TARSEL_UPDATE_GOLDEN")) std::ofstream(golden_path, std::ios::binary) << text;
    EXPECT_EQ(text, read_file(golden_path));

    // A failed IK re-solve leaves exactly its error line in Section 3.
    r.ik = {{}, std::string("IkApiSolver::from_urdf_str 失败: boom")};
    const std::string err = render_basic_report(r);
    const auto s3 = err.find("## Section 3");
    const auto s4 = err.find("## Section 4");
    EXPECT_EQ(err.substr(s3, s4 - s3),
              "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n> **错误**：IK 子流程失败 —— "
              "IkApiSolver::from_urdf_str 失败: boom\n\n");
}

TEST(Report, DataMatchesCostTerms) {
    ReportInput in;
    const BasicReport r = in.build();
    EXPECT_EQ(r.hand, "right");
    ASSERT_EQ(r.sigma_rows.size(), 19u);
    ASSERT_EQ(r.poses.size(), 3u);
    ASSERT_EQ(r.model_params.size(), 61u);
    // Targets reproduced exactly: no FK residual; the palmFlat reference row is there at 0.
    EXPECT_NEAR(r.poses[0].terms[0].weighted, 0.0, 1e-12);
    EXPECT_EQ(r.poses[0].terms[2].label, "theta_ref deviation");
    // tableTop with one finger 5 mm off.
    EXPECT_NEAR(r.poses[2].fingers[3].pos_err, 5.0, 1e-6);
    EXPECT_NEAR(r.poses[2].terms[0].weighted, 25.0, 1e-6);
    double sum = 0;
    for (const auto& p : r.poses) sum += p.total;
    for (const auto& g : r.global_rows) sum += g.weighted;
    EXPECT_DOUBLE_EQ(r.total_cost, sum);
    EXPECT_EQ(r.global_rows.size(), 9u);
    // The IK re-solve ran on the wrist-base text.
    EXPECT_FALSE(r.ik.error.has_value()) << *r.ik.error;
    EXPECT_EQ(r.ik.poses.size(), 3u);

    // A tx-base text is not accepted by the online solver.
    const BasicReport bad = build_basic_report(in.m0, in.m, in.poses, in.thetas, CostSigmas{}, in.limits,
                                               read_file(in.tx_path), in.tx_path);
    ASSERT_TRUE(bad.ik.error.has_value());
    EXPECT_TRUE(bad.ik.error->starts_with("IkApiSolver::from_urdf_str 失败: ")) << *bad.ik.error;
    EXPECT_TRUE(bad.ik.poses.empty());

    // An unusable temporary directory is the re-solve's failure line, never an exception.
    tarsel_test::TempDir dir;
    tarsel_test::ScopedEnv env("TMPDIR", (dir.path() / "missing").string());
    BasicReport no_tmp;
    EXPECT_NO_THROW(no_tmp = build_basic_report(in.m0, in.m, in.poses, in.thetas, CostSigmas{}, in.limits,
                                                in.wrist_urdf, in.tx_path));
    ASSERT_TRUE(no_tmp.ik.error.has_value());
    EXPECT_NE(no_tmp.ik.error->find("tempfile create"), std::string::npos) << *no_tmp.ik.error;
}

TEST(Report, FileNameAndDirectory) {
    EXPECT_EQ(report_file_name("right", "2026-03-07 14:05:09"), "right_2026-03-07-140509.md");
    EXPECT_EQ(report_file_name("left", "2026-03-07 14:05:09"), "left_2026-03-07-140509.md");

    ReportInput in;
    tarsel_test::TempDir out;
    auto write = [&] {
        testing::internal::CaptureStderr();
        write_basic_report(in.m0, in.m, in.poses, in.thetas, CostSigmas{}, in.limits, in.wrist_urdf, in.tx_path);
        return testing::internal::GetCapturedStderr();
    };
    {
        ::unsetenv("TARSEL_REPORT_DIR");
        EXPECT_EQ(write(), "");
        tarsel_test::ScopedEnv env("TARSEL_REPORT_DIR", "");
        EXPECT_EQ(write(), "");
        EXPECT_TRUE(out.entries().empty());
    }
    {
        const mode_t old = ::umask(022);
        const auto nested = out.path() / "a" / "b";
        tarsel_test::ScopedEnv env("TARSEL_REPORT_DIR", nested.string());
        const std::string err = write();
        ::umask(old);
        EXPECT_TRUE(err.starts_with("[tarsel] basic report written: " + nested.string() + "/right_")) << err;
        struct stat st {};
        ASSERT_EQ(::stat((out.path() / "a").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        std::size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(nested)) {
            ++files;
            EXPECT_TRUE(read_file(e.path().string()).starts_with("# 基础矫正报告\n"));
        }
        EXPECT_EQ(files, 1u);
    }
    {
        const std::string file = out.write("plain", "x");
        tarsel_test::ScopedEnv env("TARSEL_REPORT_DIR", file + "/sub");
        const std::string err = write();
        EXPECT_TRUE(err.starts_with("[tarsel] basic report write failed: ")) << err;
    }
}
