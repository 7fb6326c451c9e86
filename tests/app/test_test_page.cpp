// The printer's test page and icons as other programs read them:
// Ghostscript opens the PDF without a word on standard error, finds its
// text (the printer's name with PDF's special characters and Latin-1
// letters, the model, the driver's version, the device, the size check)
// and makes its page the sheet's size; the cross-reference table points
// at each object (Ghostscript would mend a wrong one silently); libpng
// reads each icon at its size.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "printer_app/child_process.h"
#include "printer_app/icons.h"
#include "printer_app/test_page.h"

namespace zovozezuv::app {
namespace {

// Everything one Ghostscript run leaves behind. If the program can't be started, the run comes
// back with its initial values and a failure already recorded, so the caller's checks on the
// output text fail as well.
struct gs_run {
    child_exit exit;
    std::string out;
    std::string err;
};

// Ghostscript on `file` with `args`, its standard output gathered.
gs_run ghostscript(const std::vector<std::string>& args, const std::string& file) {
    // -dBATCH makes Ghostscript exit after the file and -dNOPAUSE keeps it from waiting for a key
    // after a page; without them the read loop below might not end. -q keeps the banner out of
    // standard output, which carries the device's own output here.
    std::vector<std::string> argv = {"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    gs_run run;
    child_process gs;
    if (status started = gs.start(argv, {}); !started) {
        ADD_FAILURE() << "gs could not start: " << started.text;
        return run;
    }
    char buffer[65536];
    // Reads to the end of the output before waiting: a child blocked on a full pipe never exits,
    // so waiting first could hang. Appending by length keeps the zero bytes of a bitmap.
    for (ssize_t n; (n = ::read(gs.output_fd(), buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<std::size_t>(n));
    run.exit = gs.wait();
    run.err = gs.error_text();
    return run;
}

class TestPage : public ::testing::Test {
protected:
    // mkdtemp writes the real name over the X's, so the template has to be a writable array; dir_
    // takes a copy because the array ends with SetUp.
    void SetUp() override {
        char dir[] = "/tmp/zz-test-page.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Uses one fixed name, so each call replaces the file before it and a returned path holds the
    // newest PDF only. The checks are EXPECTs because gtest's fatal ones can't be used in a
    // function that returns a value.
    std::string write_pdf(const test_page_facts& facts) {
        const std::string path = dir_ + "/page.pdf";
        const std::string pdf = test_page_pdf(facts);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            EXPECT_EQ(std::fwrite(pdf.data(), 1, pdf.size(), f), pdf.size());
            std::fclose(f);
        }
        return path;
    }

    std::string dir_;
};

// Each entry of the PDF's cross-reference table points at "N 0 obj", and
// startxref at the table.
void expect_xref_points_at_objects(const std::string& pdf) {
    const std::size_t at = pdf.rfind("startxref\n");
    ASSERT_NE(at, std::string::npos);
    const std::size_t xref = std::stoul(pdf.substr(at + 10));
    ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0) << "startxref " << xref;
    // The line after "xref" gives the first object number and the count, as in "0 8"; the count
    // follows the space. The loop below relies on one section that starts at object 0.
    const std::size_t count_at = pdf.find(' ', xref + 5);
    const int count = std::stoi(pdf.substr(count_at + 1));
    ASSERT_GT(count, 1);
    // An entry is exactly 20 bytes with its line end, so object N's entry starts 20 × N bytes into
    // the list. Object 0 heads the free list and has no body to point at.
    std::size_t entry = pdf.find('\n', count_at) + 1 + 20;  // past object 0
    for (int object = 1; object < count; ++object, entry += 20) {
        const std::size_t offset = std::stoul(pdf.substr(entry, 10));
        const std::string want = std::to_string(object) + " 0 obj\n";
        EXPECT_EQ(pdf.compare(offset, want.size(), want), 0) << "object " << object << " at " << offset;
    }
}

TEST_F(TestPage, GhostscriptReadsItsTextAndSheet) {
    struct sheet {
        const char* media;
        // In hundredths of a millimetre: 21590 is 215.9 mm or 8.5 inches, which gives 612 dots at
        // 72 dpi. A4's 21000 comes to 595.3, hence 595.
        int width_hmm, length_hmm;
        const char* pbm_size;  // Ghostscript's page at 72 dpi
        const char* said;      // the size as the page says it
    };
    const sheet sheets[] = {
        {"iso_a4_210x297mm", 21000, 29700, "595 842", "(210 x 297 mm)"},
        {"na_letter_8.5x11in", 21590, 27940, "612 792", "(215.9 x 279.4 mm)"},
        {"na_legal_8.5x14in", 21590, 35560, "612 1008", "(215.9 x 355.6 mm)"},
    };
    for (const sheet& s : sheets) {
        test_page_facts facts;
        // The bytes are UTF-8. The u-umlaut exists in Latin-1 and must come back unchanged; the
        // euro sign doesn't and is expected as "?". The parentheses and the backslash would end or
        // alter a PDF string if they weren't escaped.
        facts.printer_name = "B\xc3\xbcro (2nd) \\ front \xe2\x82\xac";
        facts.model = "Zovozezuv Mono Laser";
        facts.driver_version = "9.8.7";
        facts.device_uri = "socket://printer.example:9100";
        facts.media = s.media;
        facts.width_hmm = s.width_hmm;
        facts.length_hmm = s.length_hmm;
        expect_xref_points_at_objects(test_page_pdf(facts));
        const std::string pdf = write_pdf(facts);

        const gs_run text = ghostscript({"-sDEVICE=txtwrite", "-sOutputFile=-"}, pdf);
        EXPECT_TRUE(text.exit.exited && text.exit.status == 0) << s.media << ": " << text.err;
        EXPECT_EQ(text.err, "") << s.media << ": Ghostscript had to mend the file";
        for (const char* want : {"Test page", "B\xc3\xbcro (2nd) \\ front ?", "Zovozezuv Mono Laser",
                                 "zovozezuv 9.8.7 (Zovozezuv Printer Application)", "socket://printer.example:9100",
                                 "Size check", "10 mm inside each edge"}) {
            EXPECT_NE(text.out.find(want), std::string::npos) << s.media << ": no '" << want << "' in\n" << text.out;
        }
        EXPECT_NE(text.out.find(std::string(s.media) + " " + s.said), std::string::npos) << text.out;

        const gs_run page = ghostscript({"-sDEVICE=pbmraw", "-r72", "-sOutputFile=-"}, pdf);
        EXPECT_EQ(page.out.compare(0, 3, "P4\n"), 0);
        // The size is searched for rather than read at a fixed place, since a PBM header may hold
        // a comment line before it. The message is cut to 40 bytes to leave out most of the
        // bitmap.
        EXPECT_NE(page.out.find(s.pbm_size), std::string::npos) << s.media << ": " << page.out.substr(0, 40);
    }
}

struct png_size {
    bool read = false;
    png_uint_32 width = 0, height = 0;
    int colour = -1;
};

png_size read_png_size(const std::vector<unsigned char>& data) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_size size;
    // This reads the header only, so format is still the file's own and no pixels are decoded. As
    // the read is never finished, the image has to be freed by hand.
    if (png_image_begin_read_from_memory(&image, data.data(), data.size())) {
        size.read = true;
        size.width = image.width;
        size.height = image.height;
        size.colour = static_cast<int>(image.format);
        png_image_free(&image);
    }
    return size;
}

TEST(Icons, EachSizeIsAnRgbaPngOfThatSize) {
    for (const icon_size size : {icon_size::small, icon_size::medium, icon_size::large}) {
        const png_size got = read_png_size(icon_png(size));
        const auto n = static_cast<png_uint_32>(size);
        ASSERT_TRUE(got.read) << n;
        EXPECT_EQ(got.width, n);
        EXPECT_EQ(got.height, n);
        EXPECT_EQ(got.colour, PNG_FORMAT_RGBA) << n;
    }
    // Starts zeroed, so an icon that set_driver_icons leaves out shows up as a null pointer below.
    pappl_pr_driver_data_t data{};
    set_driver_icons(data);
    for (const pappl_icon_t& icon : data.icons) {
        EXPECT_NE(icon.data, nullptr);
        EXPECT_GT(icon.datalen, 100u);
    }
}

}  // namespace
}  // namespace zovozezuv::app
