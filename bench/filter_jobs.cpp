#include "bench/filter_jobs.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "tests/support/raster_fixture.h"

namespace zovozezuv::bench {
namespace {

// A PDF that may hold text pages, and the first of three to take.
struct text_source {
    const char* path;
    int first;
};

// Manuals Debian installs as PDF; pages past the title and contents.
constexpr text_source text_sources[] = {
    {"/usr/share/doc/bzip2/manual.pdf.gz", 5},
    {"/usr/share/doc/libtasn1-doc/libtasn1.pdf", 5},
    {"/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf", 3},
};

// A page counts as text when at least this share of it is ink.
constexpr double text_ink = 0.01;

bool read_rendered(const std::string& pbm, const std::string& origin, const char* name, set_page& out) {
    page p;
    if (!read_pbm(pbm, p)) return false;
    p.name = name;
    out = {fit_page(p, a4_width, a4_height), origin};
    std::filesystem::remove(pbm);
    return true;
}

// Renders pages [first, first + 2] of `pdf`; true when all three are text.
bool render_text_pages(const std::string& pdf, int first, const std::string& origin, const temp_dir& dir,
                       std::vector<set_page>& pages) {
    const std::string pattern = dir.file("text%d.pbm");
    if (!render_pdf_pages(pdf, first, first + 2, pattern)) return false;
    std::vector<set_page> found(3);
    for (int i = 0; i < 3; ++i) {
        const std::string origin_page = origin + " p." + std::to_string(first + i);
        if (!read_rendered(dir.file("text" + std::to_string(i + 1) + ".pbm"), origin_page, "text", found[i]) ||
            ink_share(found[i].bitmap) < text_ink)
            return false;
    }
    pages.insert(pages.end(), found.begin(), found.end());
    return true;
}

// Three pages of 10-point Times as PostScript, for machines without a
// manual in PDF.
std::string generated_text_ps() {
    static const char* words[] = {"printer", "raster", "page", "stripe", "the", "of", "and", "a", "job",
                                  "filter", "coded", "sheet", "to", "is", "in", "lines", "bitmap", "which"};
    std::ostringstream ps;
    ps << "%!PS\n/Times-Roman findfont 10 scalefont setfont\n";
    unsigned state = 1;
    for (int pageno = 0; pageno < 3; ++pageno) {
        for (int y = 780; y > 60; y -= 12) {
            ps << "60 " << y << " moveto (";
            for (int chars = 0; chars < 95;) {
                state = state * 1103515245u + 12345u;
                const char* w = words[(state >> 16) % (sizeof words / sizeof *words)];
                ps << w << ' ';
                chars += static_cast<int>(std::strlen(w)) + 1;
            }
            ps << ") show\n";
        }
        ps << "showpage\n";
    }
    return ps.str();
}

bool text_pages(const temp_dir& dir, std::vector<set_page>& pages, std::string& error) {
    for (const text_source& source : text_sources) {
        if (!std::filesystem::exists(source.path)) continue;
        std::string pdf = source.path;
        if (pdf.ends_with(".gz")) {
            pdf = dir.file("text.pdf");
            if (!run_program({"sh", "-c", "gzip -dc \"$0\" > \"$1\"", source.path, pdf})) continue;
        }
        const std::string origin = std::filesystem::path(source.path).filename().string();
        if (render_text_pages(pdf, source.first, origin, dir, pages)) return true;
    }
    const std::string ps = dir.file("text.ps"), pdf = dir.file("text.pdf");
    std::ofstream(ps) << generated_text_ps();
    if (run_program({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-sOutputFile=" + pdf, ps}) &&
        render_text_pages(pdf, 1, "generated PostScript text", dir, pages))
        return true;
    return fail(error, "no PDF with three text pages, and Ghostscript could not make one");
}

}  // namespace

bool make_page_set(const temp_dir& dir, std::vector<set_page>& pages, std::string& error) {
    const std::string test_page = render_test_page(dir.path());
    set_page first;
    if (test_page.empty() || !read_rendered(test_page, test_page_pdf, "cups testpage", first))
        return fail(error, std::string("gs could not render ") + test_page_pdf);
    pages.push_back(std::move(first));
    if (!text_pages(dir, pages, error)) return false;
    pages.push_back({dither_page(), "8x8 ordered dither of a grey field"});
    pages.back().bitmap.name = "halftone";
    pages.push_back({noise_page(), "random bytes"});
    return true;
}

// ---- raster jobs -----------------------------------------------------------

namespace {

test::raster_page raster_of(const page& p) {
    test::raster_page r;
    r.width = static_cast<unsigned>(p.width);
    r.height = static_cast<unsigned>(p.height);
    r.bytes_per_line = static_cast<unsigned>(p.row_bytes());
    r.rows = p.rows;
    return r;
}

bool write_file(const std::string& path, const std::string& bytes, std::string& error) {
    std::ofstream f(path, std::ios::binary);
    if (!f.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !f.flush())
        return fail(error, "can't write " + path);
    return true;
}

}  // namespace

bool write_jobs(const temp_dir& dir, const std::vector<set_page>& pages, int long_pages, raster_jobs& jobs,
                std::string& error) {
    std::vector<test::raster_page> rasters;
    for (const auto& p : pages) rasters.push_back(raster_of(p.bitmap));
    const std::string set = test::raster_stream(rasters);
    const auto offsets = test::ras3_offsets(rasters);
    const bool ras3 = set.compare(0, 4, "RaS3") == 0 || set.compare(0, 4, "3SaR") == 0;  // either byte order
    if (offsets.empty() || offsets.back().end != set.size() || !ras3)
        return fail(error, "libcups wrote the raster in an unexpected layout");
    jobs = {dir.file("set.ras"), dir.file("one.ras"), dir.file("long.ras"), set.size()};
    if (!write_file(jobs.set, set, error) || !write_file(jobs.one, test::raster_stream({rasters.back()}), error))
        return false;
    std::ofstream f(jobs.longer, std::ios::binary);
    f.write(set.data(), 4);
    for (int i = 0; i < long_pages; ++i) {
        const auto& o = offsets[static_cast<std::size_t>(i) % offsets.size()];
        f.write(set.data() + o.header, static_cast<std::streamsize>(o.end - o.header));
    }
    if (!f.flush()) return fail(error, "can't write " + jobs.longer);
    return true;
}

// Ghostscript's pdfwrite turns a PostScript program that paints each
// page's PBM file with imagemask into the PDF.
bool write_set_pdf(const temp_dir& dir, const std::vector<set_page>& pages, const std::string& pdf,
                   std::string& error) {
    std::ostringstream ps;
    ps << "%!PS\n"
          "/pbmpage { /h exch def /w exch def (r) file /f exch def\n"
          "  /pw w 600 div 72 mul def /ph h 600 div 72 mul def\n"
          "  << /PageSize [pw ph] >> setpagedevice\n"
          "  f 64 string readline pop pop f 64 string readline pop pop\n"
          "  gsave pw ph scale w h true [w 0 0 h neg 0 h] f imagemask grestore showpage f closefile } def\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const page& p = pages[i].bitmap;
        const std::string pbm = dir.file("set" + std::to_string(i + 1) + ".pbm");
        std::string bytes = "P4\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n";
        bytes.append(reinterpret_cast<const char*>(p.rows.data()), p.rows.size());
        if (!write_file(pbm, bytes, error)) return false;
        ps << "(" << pbm << ") " << p.width << " " << p.height << " pbmpage\n";
    }
    const std::string program = dir.file("set.ps");
    if (!write_file(program, ps.str(), error)) return false;
    if (!run_program({"gs", "-q", "-dSAFER", "--permit-file-read=" + dir.path() + "/", "-dBATCH", "-dNOPAUSE",
                      "-sDEVICE=pdfwrite", "-sOutputFile=" + pdf, program}))
        return fail(error, "Ghostscript could not write " + pdf);
    return true;
}

}  // namespace zovozezuv::bench
