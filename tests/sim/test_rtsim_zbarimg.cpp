// rtsim scan in a zbarimg script's place: the same command line through the
// real rtsim (and the real service) and the real zbarimg, on pictures made
// here with real encoders, gives the same bytes on standard output. And the
// ways a script or a user ends a run: a reader that goes away, Ctrl-C of a
// batch, a terminal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stb_image_write.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "rle_bmp_file.h"
#include "rtsim.h"
#include "xml_out.h"

using namespace std::chrono_literals;

namespace {

const char kZbarimg[] = "/usr/bin/zbarimg";

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// rtsim's command line: under the cross test the emulator goes first.
std::vector<std::string> rtsim_argv(const std::vector<std::string> &args) {
    std::vector<std::string> v;
    if (const char *wrapper = std::getenv("RTSIM_EXEC_WRAPPER")) {
        std::istringstream words(wrapper);
        std::string w;
        while (words >> w)
            v.push_back(w);
    }
    v.push_back(rtsim::Service::self_dir() + "/rtsim");
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

// Runs argv to its end with stdout and stderr in files; its exit status, or
// 128 + the signal that ended it.
int run_to_files(const std::vector<std::string> &argv, const std::string &out,
                 const std::string &err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> a = argv;
    std::vector<char *> p;
    for (std::string &s : a)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, p[0], &fa, nullptr, p.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A grey picture as an RLE8 (256 greys) or RLE4 (16 greys) BMP, rows bottom
// up in runs of one value, as ImageMagick writes a palette picture.
bool save_rle_bmp(const std::vector<uint8_t> &grey, int w, int h, bool rle4,
                  const std::string &path) {
    const int colours = rle4 ? 16 : 256;
    std::vector<uint8_t> data;
    for (int y = h - 1; y >= 0; --y) {
        const uint8_t *row = grey.data() + size_t(y) * size_t(w);
        for (int x = 0; x < w;) {
            const uint8_t v = rle4 ? uint8_t((row[x] * 15 + 127) / 255) : row[x];
            int n = 1;
            while (x + n < w && n < 255 &&
                   (rle4 ? uint8_t((row[x + n] * 15 + 127) / 255) : row[x + n]) == v)
                ++n;
            data.push_back(uint8_t(n));
            data.push_back(rle4 ? uint8_t(v << 4 | v) : v);
            x += n;
        }
        data.push_back(0), data.push_back(0);
    }
    data.push_back(0), data.push_back(1);
    const std::vector<uint8_t> d = rle_bmp_test::rle_bmp(w, h, rle4 ? 4 : 8, data, colours);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(d.data()), std::streamsize(d.size()));
    return bool(f);
}

class ZbarimgDropIn : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string file(const std::string &name) const { return dir.path() + "/" + name; }

    std::string save_png(const std::vector<uint8_t> &grey, int w, int h, const std::string &name) {
        const std::string path = file(name);
        EXPECT_TRUE(stbi_write_png(path.c_str(), w, h, 1, grey.data(), w));
        return path;
    }
    std::string frame_png(const fixtures::Plane &p, const std::string &name) {
        return save_png(p, RTMP_YUV_WIDTH, RTMP_YUV_HEIGHT, name);
    }
    // The part of a frame inside a box, with a margin around it.
    static std::vector<uint8_t> crop(const fixtures::Plane &p, const fixtures::Box &b, int margin,
                                     int &w, int &h) {
        const int x0 = std::max(0, b.x - margin), y0 = std::max(0, b.y - margin);
        w = std::min(RTMP_YUV_WIDTH, b.x + b.w + margin) - x0;
        h = std::min(RTMP_YUV_HEIGHT, b.y + b.h + margin) - y0;
        std::vector<uint8_t> out;
        for (int y = 0; y < h; ++y)
            out.insert(out.end(), p.begin() + (y0 + y) * RTMP_YUV_WIDTH + x0,
                       p.begin() + (y0 + y) * RTMP_YUV_WIDTH + x0 + w);
        return out;
    }

    rtsim::RendezvousDir dir;
};

// The table: each picture under each of a script's command lines, zbarimg's
// bytes against rtsim's, and the exit statuses.
TEST_F(ZbarimgDropIn, ScriptsGetZbarimgsBytesOnPicturesBothRead) {
    if (::access(kZbarimg, X_OK) != 0)
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";

    struct Picture {
        std::string name, path;
    };
    std::vector<Picture> pictures;
    {
        fixtures::Plane p = fixtures::blank_plane();
        ASSERT_TRUE(fixtures::draw_qr(p, 700, 300, "HELLO"));
        pictures.push_back({"QR, whole frame", frame_png(p, "hello.png")});
    }
    {
        fixtures::Plane p = fixtures::blank_plane();
        ASSERT_TRUE(fixtures::draw_qr(p, 100, 100, "line one\nline two\r\nline\tthree\n"));
        pictures.push_back({"multi-line QR", frame_png(p, "lines.png")});
    }
    {
        fixtures::Plane p = fixtures::blank_plane();
        ASSERT_TRUE(fixtures::draw_qr(p, 100, 100, "esc \x1b[1m bold", 4, 0, fixtures::QrLevel::L,
                                      fixtures::kEciUtf8));
        pictures.push_back({"QR with a control byte (XML base64)", frame_png(p, "esc.png")});
    }
    {
        fixtures::Plane p = fixtures::blank_plane();
        ASSERT_TRUE(fixtures::draw_qr(p, 100, 100, "caf\xc3\xa9 \xe4\xb8\xad", 4, 0,
                                      fixtures::QrLevel::L, fixtures::kEciUtf8));
        pictures.push_back({"UTF-8 QR", frame_png(p, "utf8.png")});
    }
    {
        fixtures::Plane p = fixtures::blank_plane();
        ASSERT_TRUE(fixtures::draw_qr(p, 100, 100, "QR BESIDE BARS"));
        ASSERT_TRUE(fixtures::draw_linear(p, 900, 200, fixtures::Linear::EAN13, "400638133393"));
        ASSERT_TRUE(fixtures::draw_linear(p, 900, 600, fixtures::Linear::Code128, "Code 128"));
        pictures.push_back({"QR, EAN-13 and Code 128", frame_png(p, "mixed.png")});
    }
    {
        // Colour: dark blue on pale yellow, shaded left to right.
        fixtures::Plane p = fixtures::blank_plane();
        ASSERT_TRUE(fixtures::draw_qr(p, 100, 300, "COLOUR"));
        ASSERT_TRUE(fixtures::draw_linear(p, 900, 400, fixtures::Linear::Code128, "RGB 128"));
        std::vector<uint8_t> rgb;
        for (size_t i = 0; i < p.size(); ++i) {
            const int shade = int(i % RTMP_YUV_WIDTH) / 64;
            const bool dark = p[i] < 128;
            rgb.push_back(uint8_t(dark ? 20 + shade : 250 - shade));
            rgb.push_back(uint8_t(dark ? 30 : 235 - shade));
            rgb.push_back(uint8_t(dark ? 110 - shade : 190));
        }
        const std::string path = file("colour.png");
        ASSERT_TRUE(stbi_write_png(path.c_str(), RTMP_YUV_WIDTH, RTMP_YUV_HEIGHT, 3, rgb.data(),
                                   RTMP_YUV_WIDTH * 3));
        pictures.push_back({"QR and Code 128 in colour", path});
    }
    {
        fixtures::Plane p = fixtures::blank_plane();
        auto box = fixtures::draw_qr(p, 400, 400, "SMALL PICTURE", 3);
        ASSERT_TRUE(box);
        int w = 0, h = 0;
        const auto small = crop(p, *box, 8, w, h);
        pictures.push_back({"QR, small picture", save_png(small, w, h, "small.png")});
        const std::string rle8 = file("small8.bmp");
        ASSERT_TRUE(save_rle_bmp(small, w, h, false, rle8));
        pictures.push_back({"QR, small picture, RLE8 BMP", rle8});
    }
    {
        fixtures::Plane p = fixtures::blank_plane();
        ASSERT_TRUE(fixtures::draw_qr(p, 100, 100, "RLE4"));
        ASSERT_TRUE(fixtures::draw_linear(p, 900, 600, fixtures::Linear::Code39, "CODE39"));
        const std::string rle4 = file("frame4.bmp");
        ASSERT_TRUE(save_rle_bmp(p, RTMP_YUV_WIDTH, RTMP_YUV_HEIGHT, true, rle4));
        pictures.push_back({"QR and Code 39, RLE4 BMP", rle4});
    }

    // One command line over every picture at a time (each picture's output
    // is its own, in the order of the arguments); a difference is then
    // looked up picture by picture.
    const std::vector<std::vector<std::string>> forms = {
        {"-q", "--raw", "-Senable"},
        {"-q", "--xml", "-Senable"},
        {"-q", "-Senable"},
        {"-q", "-S*.enable", "--nodbus"},
        {"-q", "-Sdisable", "-Sqrcode.enable"},
    };
    struct Outcome {
        int status;
        std::string out, err;
    };
    auto both = [&](const std::vector<std::string> &args, Outcome &zb, Outcome &rt) {
        std::vector<std::string> z = {kZbarimg};
        z.insert(z.end(), args.begin(), args.end());
        zb.status = run_to_files(z, file("z.out"), file("z.err"));
        zb.out = slurp(file("z.out"));
        std::vector<std::string> r = {"scan"};
        r.insert(r.end(), args.begin(), args.end());
        rt.status = run_to_files(rtsim_argv(r), file("r.out"), file("r.err"));
        rt.out = slurp(file("r.out"));
        rt.err = slurp(file("r.err"));
        return zb.status == rt.status && zb.out == rt.out && !zb.out.empty();
    };
    std::string table = "command line | pictures | zbarimg status | rtsim status | output\n";
    for (const auto &form : forms) {
        std::vector<std::string> args = form;
        std::string line;
        for (const std::string &a : form)
            line += (line.empty() ? "" : " ") + a;
        for (const Picture &pic : pictures)
            args.push_back(pic.path);
        Outcome zb, rt;
        const bool same = both(args, zb, rt);
        table += line + " | " + std::to_string(pictures.size()) + " | " +
                 std::to_string(zb.status) + " | " + std::to_string(rt.status) + " | " +
                 (same ? "same bytes" : "DIFFERENT") + "\n";
        if (same)
            continue;
        for (const Picture &pic : pictures) {
            std::vector<std::string> one = form;
            one.push_back(pic.path);
            if (!both(one, zb, rt))
                ADD_FAILURE() << pic.name << ", " << line << "\n--- zbarimg:\n"
                              << zb.out << "--- rtsim:\n"
                              << rt.out << "--- rtsim stderr:\n"
                              << rt.err;
        }
    }
    std::cout << table;
    // Several pictures in one XML document, one without any symbol.
    const std::string blank = file("blank.pgm");
    ASSERT_TRUE(fixtures::save_pgm(fixtures::blank_plane(), blank));
    std::vector<std::string> args = {"-q",  "--xml",         "-Senable", pictures[0].path,
                                     blank, pictures[4].path};
    std::vector<std::string> z = {kZbarimg};
    z.insert(z.end(), args.begin(), args.end());
    std::vector<std::string> r = {"scan"};
    r.insert(r.end(), args.begin(), args.end());
    EXPECT_EQ(run_to_files(z, file("z.out"), file("z.err")), 4);
    EXPECT_EQ(run_to_files(rtsim_argv(r), file("r.out"), file("r.err")), 4);
    EXPECT_EQ(slurp(file("r.out")), slurp(file("z.out")));
}

// Where the two differ on purpose: zbarimg 0.23.92 writes base64 wrongly for
// bytes from 0x80 up; rtsim's decodes to the text the service relayed.
TEST_F(ZbarimgDropIn, XmlBase64IsRightWhereZbarimgsIsNot) {
    fixtures::Plane p = fixtures::blank_plane();
    const std::string text = "\x01 caf\xc3\xa9";
    ASSERT_TRUE(
        fixtures::draw_qr(p, 100, 100, text, 4, 0, fixtures::QrLevel::L, fixtures::kEciUtf8));
    const std::string pic = frame_png(p, "bin.png");
    ASSERT_EQ(run_to_files(rtsim_argv({"scan", "-q", "--xml", pic}), file("r.out"), file("r.err")),
              0);
    const std::string out = slurp(file("r.out"));
    // "\x01 café" is 7 bytes; zbarimg 0.23.92 writes other characters for
    // the last two.
    EXPECT_NE(out.find("<data format='base64' length='7'><![CDATA[\nASBjYWbDqQ==\n]]></data>"),
              std::string::npos)
        << out;
}

// The attributes --xml needs are found in a child process, bounded as the
// picture's own decode is: a stop or the time limit ends it, and the symbol
// is then left without attributes.
TEST_F(ZbarimgDropIn, PictureAttributesAreFoundInABoundedChild) {
    fixtures::Plane p = fixtures::blank_plane();
    ASSERT_TRUE(fixtures::draw_qr(p, 100, 100, "ATTRS"));
    const std::string pic = frame_png(p, "attrs.png");
    std::vector<rtsim::Symbol> syms(2);
    syms[0].type = "QR-Code";
    syms[0].text = "ATTRS";
    syms[1].type = "QR-Code";
    syms[1].text = "NOT THERE";
    rtsim::find_picture_attributes(pic, rtsim::kDefaultMaxPixels, rtsim::scaled(60s), nullptr,
                                   syms);
    EXPECT_TRUE(syms[0].attrs_known);
    EXPECT_EQ(syms[0].quality, 1);
    EXPECT_EQ(syms[0].orientation, "UP");
    EXPECT_FALSE(syms[1].attrs_known);

    for (const bool stopped : {true, false}) {
        std::vector<rtsim::Symbol> again(1, syms[1]);
        again[0].text = "ATTRS";
        rtsim::find_picture_attributes(
            pic, rtsim::kDefaultMaxPixels, stopped ? rtsim::scaled(60s) : 0ms,
            [stopped] { return stopped; }, again);
        EXPECT_FALSE(again[0].attrs_known) << (stopped ? "stopped" : "out of time");
    }
}

class RtsimEnds : public ZbarimgDropIn {
  protected:
    // `count` copies of one picture of a QR code, for a batch.
    std::vector<std::string> batch(size_t count) {
        fixtures::Plane p = fixtures::blank_plane();
        EXPECT_TRUE(fixtures::draw_qr(p, 100, 100, "A\nB\x1b"));
        const std::string pic = frame_png(p, "ab.png");
        return std::vector<std::string>(count, pic);
    }
    static std::string quoted(const std::vector<std::string> &words) {
        std::string s;
        for (const std::string &w : words)
            s += (s.empty() ? "'" : " '") + w + "'";
        return s;
    }
};

// Whether a service serves somewhere under `tmp`: the socket of its program
// in one of the private rendezvous directories rtsim makes there.
bool a_service_serves(const std::string &tmp) {
    char name[32];
    std::snprintf(name, sizeof name, "%08x.%u", unsigned(RTMP_SVC_PROG_ID),
                  unsigned(RTMP_PROG_VERS));
    DIR *d = ::opendir(tmp.c_str());
    bool found = false;
    while (d && !found) {
        const dirent *e = ::readdir(d);
        if (!e)
            break;
        found = e->d_name[0] != '.' &&
                ::access((tmp + "/" + e->d_name + "/" + name).c_str(), F_OK) == 0;
    }
    if (d)
        ::closedir(d);
    return found;
}

// Ctrl-C of a batch: the terminal signals rtsim's whole process group (here
// rtsim in a session of its own, as a shell's job is), early (once the first
// service serves, its workers still starting theirs) or late (once a result
// is out); its workers and services go without a word, and it says "rtsim:
// interrupted" once, with SIGINT's status.
TEST_F(RtsimEnds, CtrlCOfABatchSaysInterruptedOnce) {
    const auto pics = batch(60);
    const std::string tmp = file("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    for (const char *jobs : {"3", "1"}) {
        for (const bool early : {true, false}) {
            const std::string what = std::string("-j ") + jobs + (early ? ", early" : ", late");
            std::vector<std::string> args = {"scan", "-q", "-j", jobs};
            args.insert(args.end(), pics.begin(), pics.end());
            // The private directories where the test can see them.
            ::setenv("TMPDIR", tmp.c_str(), 1);
            rtsim::Service proc("/usr/bin/setsid", rtsim_argv(args));
            ::unsetenv("TMPDIR");
            ASSERT_TRUE(proc.started()) << proc.error();
            const auto until = std::chrono::steady_clock::now() + rtsim::scaled(120s);
            auto ready = [&] { return early ? a_service_serves(tmp) : !proc.lines().empty(); };
            while (!ready() && proc.running() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(2ms);
            ASSERT_TRUE(ready()) << what << ": never got there";
            ASSERT_EQ(::kill(-proc.pid(), SIGINT), 0);
            EXPECT_EQ(proc.wait_exit(120s), 128 + SIGINT) << what;
            EXPECT_LT(proc.lines().size(), 2 * pics.size()) << what << ": not cut short";
            EXPECT_EQ(proc.err_lines(), std::vector<std::string>{"rtsim: interrupted"}) << what;
        }
    }
}

// A reader that goes away after one line: nothing on stderr, SIGPIPE's
// status, for one service as for several.
TEST_F(RtsimEnds, ClosedStandardOutputSaysNothing) {
    const auto pics = batch(30);
    for (const char *jobs : {"3", "1"}) {
        std::vector<std::string> args = {"scan", "-q", "-j", jobs};
        args.insert(args.end(), pics.begin(), pics.end());
        const std::string cmd = quoted(rtsim_argv(args)) + " 2>'" + file("err.txt") +
                                "' | head -1; echo \"status ${PIPESTATUS[0]}\"";
        rtsim::Service sh("/bin/bash", {"-c", cmd});
        ASSERT_TRUE(sh.started());
        ASSERT_EQ(sh.wait_exit(120s), 0);
        EXPECT_EQ(sh.lines(), (std::vector<std::string>{"QR-Code:A", "status 141"})) << jobs;
        EXPECT_EQ(slurp(file("err.txt")), "") << "-j " << jobs;
    }
}

// On a terminal a text's control bytes are shown as \xHH and a batch shows
// its progress on stderr, erased once done; into a pipe neither.
TEST_F(RtsimEnds, TerminalGetsEscapesAndProgressAPipeNeither) {
    if (::access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "script (bsdutils) is not installed";
    const auto pics = batch(3);
    std::vector<std::string> args = {"scan", "-q", "-j", "1"};
    args.insert(args.end(), pics.begin(), pics.end());
    // Progress from the start rather than after two seconds.
    const std::string cmd = "RTSIM_PROGRESS_AFTER=0 " + quoted(rtsim_argv(args));
    rtsim::Service tty("/usr/bin/script", {"-qfec", cmd, "/dev/null"});
    ASSERT_TRUE(tty.started());
    ASSERT_EQ(tty.wait_exit(120s), 0);
    std::string seen;
    for (const std::string &l : tty.lines())
        seen += l + "\n";
    EXPECT_NE(seen.find("QR-Code:A\\x0aB\\x1b"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("QR-Code:A\r"), std::string::npos) << seen;
    const size_t progress = seen.rfind("rtsim: 2 of 3 pictures, ");
    ASSERT_NE(progress, std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\x1b[K", progress), std::string::npos) << "erased once done";

    ::setenv("RTSIM_PROGRESS_AFTER", "0", 1);
    EXPECT_EQ(run_to_files(rtsim_argv(args), file("out"), file("err")), 0);
    ::unsetenv("RTSIM_PROGRESS_AFTER");
    EXPECT_EQ(slurp(file("out")), "QR-Code:A\nB\x1b\nQR-Code:A\nB\x1b\nQR-Code:A\nB\x1b\n");
    EXPECT_EQ(slurp(file("err")), "");
}

} // namespace
