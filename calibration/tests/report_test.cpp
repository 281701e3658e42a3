/*
 * Checks the calibration report from data to file. A shared input derives a fitted model and
 * targets with known errors, from which the report data is built, rendered and compared with a
 * golden text. The remaining tests let the writer place the report in the directory named by
 * TARSEL_REPORT_DIR and judge the outcome by its stderr line and by what lies in that directory
 * afterwards. They change process-wide state such as the environment, umask, file size limit and a
 * signal handler, so each change has to be undone before other tests run.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <functional>

#include <fstream>
#include <sstream>

#include "calib_fixture.hpp"
#include "kova/testing/paths.hpp"
#include "tarsel/report.hpp"
#include "tarsel/urdf.hpp"
#include "test_util.hpp"

using namespace tarsel;

namespace {

// A file that cannot be opened yields an empty string, so a missing golden shows up as a text
// mismatch. Binary mode keeps the comparison exact to the byte.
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
    // poses and thetas run in parallel: entry k of one belongs to entry k of the other.
    std::vector<PoseObservation> poses;
    std::vector<std::vector<double>> thetas;
    JointLimits limits = default_joint_limits();
    std::string wrist_urdf;
    std::string tx_path;
    tarsel_test::TempDir dir;

    ReportInput() {
        // Shifts four entries of the parameter vector so that the fitted model differs from the
        // initial one by known amounts.
        auto v = to_vec(m0);
        v[0] += 1.5, v[4] += 0.01, v[8] += 2.0, v[22] -= 0.5;
        m = from_vec(m0, v);
        const auto all = tarsel_test::pose_thetas(m, limits);
        const char* names[3] = {"palmFlat", "pinchLoop_index", "tableTop"};
        // Picks the joint angles for each name by index: tableTop, at k = 2, uses all[5].
        const std::size_t which[3] = {0, 1, 5};
        for (int k = 0; k < 3; ++k) {
            std::vector<FkFrame> t;
            // Targets come from the fitted model's own forward kinematics, so their residual is
            // zero until the next line moves finger 3 of tableTop by 5 along x.
            for (std::size_t f = 0; f < 5; ++f) t.push_back(finger_fk(m, f, finger_slice(all[which[k]], f)).frames[5]);
            if (k == 2) t[3].position.x() += 5.0;
            poses.push_back({names[k], t, std::nullopt});
            thetas.push_back(all[which[k]]);
        }
        // 21 angles are five for finger 0 and four for each of the other four. Only this pose has
        // a reference.
        poses[0].theta_ref = std::vector<double>(21, 0.0);
        // The same model is kept in two forms: the tx-base text on disk, and a text re-rooted to
        // the wrist base, which is the one the IK re-solve accepts.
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
    // The build's own time would differ on every run and never match the golden.
    r.timestamp = "2026-03-07 14:05:09";
    // The IK section is fixed by hand: its numbers come from an iterative solver.
    r.ik.poses.clear();
    // The summary values agree with the confidences below: their mean is 3.7 / 5 = 0.74 and their
    // minimum 0.4, shared by two fingers. The -0.0 angle pins how a negative zero is printed.
    IkPoseReport ik{"palmFlat", {}, "index", 0.74, 0.4, 1.25, 2.5};
    const double confs[5] = {0.9, 0.4, 0.4, 1.0, 1.0};
    for (std::size_t f = 0; f < 5; ++f)
        ik.fingers.push_back({f == 0 ? std::vector<double>{12.5, -3.0, 0.0, -0.0, 22.04} : std::vector<double>{1, 2, 3, 4},
                              kFingerNames[f], confs[f], 1.0 + double(f), 2.0, f == 2});
    r.ik.poses.push_back(ik);
    const std::string text = render_basic_report(r);
    const std::string golden_path = kova::testing::from_binary(TARSEL_SOURCE_DIR) + "/tests/data/report_golden.md";
    // With the variable set, the golden is replaced first. The temporary stream closes at the end
    // of this statement, so the comparison below reads the new text and passes; the changed file
    // then has to be checked by eye.
    if (std::getenv("TARSEL_UPDATE_GOLDEN")) std::ofstream(golden_path, std::ios::binary) << text;
    EXPECT_EQ(text, read_file(golden_path));

    // A failed IK re-solve leaves exactly its error line in Section 3.
    r.ik = {{}, std::string("IkApiSolver::from_urdf_str 失败: boom")};
    const std::string err = render_basic_report(r);
    const auto s3 = err.find("## Section 3");
    const auto s4 = err.find("## Section 4");
    // If the Section 3 heading were missing, s3 would be npos and substr would throw, which also
    // fails the test.
    EXPECT_EQ(err.substr(s3, s4 - s3),
              "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n> **错误**：IK 子流程失败 —— "
              "IkApiSolver::from_urdf_str 失败: boom\n\n");
}

TEST(Report, DataMatchesCostTerms) {
    ReportInput in;
    const BasicReport r = in.build();
    EXPECT_EQ(r.hand, "right");
    // The sizes are asserted, not just expected, because the lines below index into these vectors.
    ASSERT_EQ(r.sigma_rows.size(), 19u);
    ASSERT_EQ(r.poses.size(), 3u);
    ASSERT_EQ(r.model_params.size(), 61u);
    // Targets reproduced exactly: no FK residual; the palmFlat reference row is there at 0.
    EXPECT_NEAR(r.poses[0].terms[0].weighted, 0.0, 1e-12);
    EXPECT_EQ(r.poses[0].terms[2].label, "theta_ref deviation");
    // tableTop with one finger 5 mm off.
    EXPECT_NEAR(r.poses[2].fingers[3].pos_err, 5.0, 1e-6);
    // The single offset of 5 enters squared, giving 25, which holds only while the default sigmas
    // weight it by one.
    EXPECT_NEAR(r.poses[2].terms[0].weighted, 25.0, 1e-6);
    // The total must be exactly the rows the report shows, so that no cost term goes unlisted.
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
    // The parent exists but "missing" is never created, so no temporary file can be made there.
    tarsel_test::ScopedEnv env("TMPDIR", (dir.path() / "missing").string());
    BasicReport no_tmp;
    EXPECT_NO_THROW(no_tmp = build_basic_report(in.m0, in.m, in.poses, in.thetas, CostSigmas{}, in.limits,
                                                in.wrist_urdf, in.tx_path));
    ASSERT_TRUE(no_tmp.ik.error.has_value());
    EXPECT_NE(no_tmp.ik.error->find("tempfile create"), std::string::npos) << *no_tmp.ik.error;
}

TEST(Report, FileNameAndDirectory) {
    // The space becomes a dash and the colons are dropped from the time.
    EXPECT_EQ(report_file_name("right", "2026-03-07 14:05:09"), "right_2026-03-07-140509.md");
    EXPECT_EQ(report_file_name("left", "2026-03-07 14:05:09"), "left_2026-03-07-140509.md");

    ReportInput in;
    tarsel_test::TempDir out;
    // The writer's result is read only from stderr, so each call is wrapped in a capture.
    auto write = [&] {
        testing::internal::CaptureStderr();
        write_basic_report(in.m0, in.m, in.poses, in.thetas, CostSigmas{}, in.limits, in.wrist_urdf, in.tx_path);
        return testing::internal::GetCapturedStderr();
    };
    {
        ::unsetenv("TARSEL_REPORT_DIR");
        // An unset variable and an empty one both turn the report off without a message.
        EXPECT_EQ(write(), "");
        tarsel_test::ScopedEnv env("TARSEL_REPORT_DIR", "");
        EXPECT_EQ(write(), "");
        EXPECT_TRUE(out.entries().empty());
    }
    {
        // The mode of a created directory depends on the umask: 0777 without 022 gives the 0755
        // checked below, whatever the caller's setting was.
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
        // Exactly one entry also shows that no temporary file stays behind.
        EXPECT_EQ(files, 1u);
    }
    {
        // A regular file as parent makes creating the directory fail even for root, which a
        // permission bit would not.
        const std::string file = out.write("plain", "x");
        tarsel_test::ScopedEnv env("TARSEL_REPORT_DIR", file + "/sub");
        const std::string err = write();
        EXPECT_TRUE(err.starts_with("[tarsel] basic report write failed: ")) << err;
    }
}

namespace {

// Every name a report of the right hand written within the next minute can take.
std::vector<std::filesystem::path> report_names(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    const std::time_t now = std::time(nullptr);
    // Names have a resolution of one second and the moment of writing is not known beforehand, so
    // this gives 63 candidates, from two seconds back to sixty ahead.
    for (std::time_t t = now - 2; t <= now + 60; ++t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        out.push_back(dir / report_file_name("right", buf));
    }
    return out;
}

// symlink_status does not follow links, so a link to a report does not count. The type test must
// come first: opening a FIFO for reading would block until a writer appears.
bool is_report(const std::filesystem::path& p) {
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(p)) &&
           read_file(p.string()).starts_with("# 基础矫正报告\n");
}

}  // namespace

// The report goes into a regular file of its own, whole, or nowhere: whatever lies at its name is
// never opened (a FIFO would hold the calibration for ever, a link would lead it into another
// file), and a write cut short (a full disk) leaves neither a part of it nor a file of its own.
TEST(Report, WrittenWholeIntoAFileOfItsOwnOrNotAtAll) {
    ReportInput in;
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& name)> put;  // at every name the report may take
        bool written;
        rlim_t file_size_limit = RLIM_INFINITY;
    };
    tarsel_test::TempDir outside;
    // Lies outside the report directory, so it is not among the entries compared there, and its
    // content shows at the end whether a link was followed.
    const std::string elsewhere = outside.write("elsewhere.md", "not a report");
    std::vector<int> fifos;
    const std::vector<Case> cases = {
        {"a new name", [](const auto&) {}, true},
        {"an older report", [](const auto& p) { std::ofstream(p, std::ios::binary) << "older"; }, true},
        {"a FIFO",
         [&](const auto& p) {
             // ASSERT inside a lambda leaves only the lambda, not the test.
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
             // Opened for reading: a writer that opens it goes on and leaves its bytes here.
             const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
             // The read end stays open until the write is over, so the drain loop can tell whether
             // any bytes arrived. Enlarging the pipe is best effort and its result is dropped.
             fifos.push_back(fd);
         },
         true},
        {"a link to another file", [&](const auto& p) { std::filesystem::create_symlink(elsewhere, p); }, true},
        {"a directory", [](const auto& p) { std::filesystem::create_directory(p); }, false},
        {"a full disk", [](const auto&) {}, false, 4096},
        {"a full disk, an older report", [](const auto& p) { std::ofstream(p, std::ios::binary) << "older"; }, false, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tarsel_test::TempDir out;
        const auto names = report_names(out.path());
        // Occupies every candidate, so the writer meets the obstacle whichever second it runs in.
        for (const auto& n : names) c.put(n);
        const auto before = out.entries();
        tarsel_test::ScopedEnv env("TARSEL_REPORT_DIR", out.path().string());
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // Passing the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write fail with an error, much as on a full disk.
        auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old;
        // Only the soft limit changes, so the old value can be put back without privileges.
        lim.rlim_cur = c.file_size_limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
        testing::internal::CaptureStderr();
        write_basic_report(in.m0, in.m, in.poses, in.thetas, CostSigmas{}, in.limits, in.wrist_urdf, in.tx_path);
        const std::string err = testing::internal::GetCapturedStderr();
        // Restored before any check, so that test output going to a file is not cut off by the
        // limit.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        std::signal(SIGXFSZ, old_handler);

        std::size_t reports = 0;
        for (const auto& n : names) reports += is_report(n);
        EXPECT_EQ(reports, c.written ? 1u : 0u) << err;
        EXPECT_TRUE(err.starts_with(c.written ? "[tarsel] basic report written: " : "[tarsel] basic report write failed: ")) << err;
        // Nothing else changed: no file of its own left beside, every other name as it was.
        auto after = out.entries();
        std::sort(after.begin(), after.end());
        auto expected = before;
        // Only the case that starts empty gains an entry. In the other successful cases all names
        // already exist and the report takes the place of one, leaving the list of names the same.
        if (c.written && expected.empty()) {
            for (const auto& n : names)
                if (is_report(n)) expected.push_back(n.filename().string());
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(after, expected);
        for (const auto& n : names) {
            // The name the report took is skipped; the others must still be what was put there.
            if (is_report(n)) continue;
            const auto st = std::filesystem::symlink_status(n);
            // The suffix matches both rows with an older report, so a failed write must leave all
            // the old contents intact.
            if (std::string_view(c.what).ends_with("older report")) EXPECT_EQ(read_file(n.string()), "older");
            if (std::string_view(c.what) == "a FIFO") EXPECT_TRUE(std::filesystem::is_fifo(st));
            if (std::string_view(c.what) == "a directory") EXPECT_TRUE(std::filesystem::is_directory(st));
        }
        for (int fd : fifos) {
            char buf[64];
            // Zero means no writer is left and -1 that nothing is waiting; a positive count would
            // be report bytes.
            EXPECT_LE(::read(fd, buf, sizeof buf), 0) << "the report went into a FIFO";
            ::close(fd);
        }
        // These descriptors are closed now, and the next case must not read them again.
        fifos.clear();
    }
    EXPECT_TRUE(read_file(elsewhere) == "not a report") << "the report went through a link";
}
