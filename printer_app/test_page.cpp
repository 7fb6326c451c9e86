/*
 * Builds a one-page PDF that names the printer and carries a frame, a square and two rulers for
 * checking the printed scale, and writes it to a temporary file. facts_of() gathers the printer's
 * details, page_drawing() turns them into drawing operators in millimetres, and pdf_file() wraps
 * those in a PDF whose page size is in points. test_page_pdf() joins the last two steps and needs
 * no printer, only the facts.
 */
#include "printer_app/test_page.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "services/file_io.h"
#include "services/holders.h"
#include "printer_app/app_messages.h"
#include "printer_app/driver.h"
#include "printer_app/model.h"
#include "printer_app/web_ui.h"

#ifndef ZOVOZEZUV_VERSION
#define ZOVOZEZUV_VERSION "0"
#endif

namespace zovozezuv::app {
namespace {

// A sheet's side for people: 210, 215.9.
std::string millimetres(int hmm) {
    // Sizes are in hundredths of a millimetre, rounded here to tenths: 21590 gives 2159 and shows
    // as 215.9, 21000 gives 2100 and shows as 210.
    const int tenths = (hmm + 5) / 10;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
}

// PDF numbers need a decimal point and allow no exponent; to_chars in fixed form gives that
// whatever the locale. Three decimals: 595.27559 becomes 595.276.
std::string number(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3).ptr;
    return std::string(text, end);
}

// A PDF string in the fonts' WinAnsiEncoding: UTF-8 text whose
// characters are ASCII or Latin-1 (WinAnsi's 0xa0-0xff are Latin-1's);
// any other character, or a broken sequence, shows as '?'.
std::string pdf_string(const std::string& text) {
    std::string out = "(";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Unescaped, a parenthesis or backslash in a printer's name could end the string early or
        // change what follows it.
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if ((c == 0xc2 || c == 0xc3) && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80) {
            // The two bytes are joined and the second one consumed: c3 a9 (é) gives 0xe9, written
            // as \351. Octal keeps the PDF's text plain ASCII.
            const unsigned latin1 = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3fu);
            // 0x80 to 0x9f are control codes in Latin-1 but other characters in WinAnsi, so they
            // can't be passed through.
            if (latin1 >= 0xa0) {
                char octal[6];
                std::snprintf(octal, sizeof octal, "\\%03o", latin1);
                out += octal;
            } else {
                out += '?';
            }
        } else {
            out += '?';
            // The rest of a longer UTF-8 sequence.
            while (c >= 0xc0 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80) ++i;
        }
    }
    return out + ")";
}

// The page's drawing, in millimetres from the bottom left corner.
class page_content {
public:
    // BT resets the text position, so x and y count from the page's corner and not from the
    // previous line. font must be a name in the page's resources, F1 or F2.
    void text(const char* font, double size, double x, double y, const std::string& line) {
        ops_ += "BT /" + std::string(font) + " " + number(size) + " Tf " + number(x) + " " + number(y) + " Td " +
                pdf_string(line) + " Tj ET\n";
    }
    void line(double x0, double y0, double x1, double y1) {
        ops_ += number(x0) + " " + number(y0) + " m " + number(x1) + " " + number(y1) + " l S\n";
    }
    void frame(double x, double y, double w, double h) {
        ops_ += number(x) + " " + number(y) + " " + number(w) + " " + number(h) + " re S\n";
    }
    void fill(double x, double y, double w, double h) {
        ops_ += number(x) + " " + number(y) + " " + number(w) + " " + number(h) + " re f\n";
    }
    void line_width(double w) { ops_ += number(w) + " w\n"; }
    const std::string& ops() const { return ops_; }

private:
    // 72 / 25.4 = 2.834646 points per millimetre. This matrix comes first, so the coordinates,
    // line widths and font sizes after it are all in millimetres; then black is set for strokes
    // and fills.
    std::string ops_ = "2.834646 0 0 2.834646 0 0 cm\n0 G 0 g\n";
};

// 100 mm with a tick each millimetre, longer ones each 5 and 10, the
// centimetres numbered; along x from (x, y), or along y.
void ruler(page_content& page, double x, double y, bool vertical) {
    page.line_width(0.2);
    if (vertical) {
        page.line(x, y, x, y + 100);
    } else {
        page.line(x, y, x + 100, y);
    }
    for (int mm = 0; mm <= 100; ++mm) {
        // Tens are tested before fives, as each multiple of 10 is also one of 5.
        const double tick = mm % 10 == 0 ? 5 : mm % 5 == 0 ? 3.5 : 2;
        if (vertical) {
            page.line(x, y + mm, x + tick, y + mm);
            if (mm % 10 == 0) page.text("F1", 3, x + 6, y + mm - 1, std::to_string(mm / 10));
        } else {
            page.line(x + mm, y, x + mm, y + tick);
            if (mm % 10 == 0) page.text("F1", 3, x + mm - 0.8, y + 6, std::to_string(mm / 10));
        }
    }
}

// width and length are in millimetres. Since y grows upwards, the text starts near the top edge
// and y is lowered line by line.
std::string page_drawing(const test_page_facts& facts, double width, double length) {
    page_content page;
    const double inset = test_frame_inset_mm;
    page.line_width(0.3);
    // The inset is taken off both sides: with 10 mm, a 210 x 297 sheet gets a frame of 190 x 277.
    page.frame(inset, inset, width - 2 * inset, length - 2 * inset);
    page.fill(test_square_at_mm, test_square_at_mm, test_square_mm, test_square_mm);

    const double left = 25;
    double y = length - 35;
    page.text("F2", 9, left, y, "Test page");
    y -= 12;
    const std::string sheet = facts.media + " (" + millimetres(facts.width_hmm) + " x " +
                              millimetres(facts.length_hmm) + " mm) at " + std::to_string(resolution) + " dpi";
    const std::string rows[][2] = {
        {"Printer:", facts.printer_name},
        {"Model:", facts.model},
        {"Driver:", std::string(driver_name) + " " + facts.driver_version + " (" + app_title + ")"},
        {"Device:", facts.device_uri},
        {"Paper:", sheet},
    };
    for (const auto& row : rows) {
        page.text("F2", 4.2, left, y, row[0]);
        page.text("F1", 4.2, left + 22, y, row[1]);
        y -= 7;
    }
    y -= 6;
    page.text("F2", 4.2, left, y, "Size check");
    // These sentences state the frame's and the square's measures in words, while the drawing
    // above takes them from constants; a change to one needs the other.
    const char* const check[] = {
        "The frame lies 10 mm inside each edge of the sheet, the black square is 10 mm wide",
        "and 20 mm from the left and bottom edges, and each ruler measures 100 mm from 0 to 10.",
        "If they measure otherwise, the page was scaled on its way to the paper.",
    };
    for (const char* line : check) {
        y -= 6;
        page.text("F1", 3.6, left, y, line);
    }
    // Placed below the last text line, so it moves down when rows are added: on a 297 mm sheet y
    // is 191 here and the ruler lies at 166.
    ruler(page, left, y - 25, false);
    // Centred on the sheet's height: 297 / 2 - 50 = 98.5, so it runs from 98.5 to 198.5.
    ruler(page, width - 30, length / 2 - 50, true);
    return page.ops();
}

// The PDF file around one page's drawing: catalog, pages, page, content,
// two standard fonts, then the cross-reference table.
std::string pdf_file(const std::string& drawing, double width_pt, double length_pt) {
    // An object's number is its index plus 1, and the references such as "4 0 R" are written out
    // by hand, so inserting or moving an entry means renumbering them. Length counts the drawing's
    // bytes alone, without the stream keywords.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(width_pt) + " " + number(length_pt) +
            "] /Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(drawing.size()) + " >>\nstream\n" + drawing + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended: the table must point at the first byte of "N 0
        // obj", counted from the start of the file.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // One entry more than there are objects, because the table begins with the free entry 0: six
    // objects give "0 7".
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char entry[24];
        // The format fixes each entry at 20 bytes, so the zero padding and the space before the
        // newline must stay.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

test_page_facts facts_of(pappl_printer_t* printer) {
    test_page_facts facts;
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    facts.printer_name = papplPrinterGetName(printer);
    facts.model = data.make_and_model;
    facts.driver_version = ZOVOZEZUV_VERSION;
    if (const char* uri = papplPrinterGetDeviceURI(printer)) facts.device_uri = uri;
    facts.media = data.media_default.size_name;
    facts.width_hmm = data.media_default.size_width;
    facts.length_hmm = data.media_default.size_length;
    // Without a size the page would have no area. If the name is not found in the PWG table
    // either, 210 x 297 mm is used.
    if (facts.width_hmm <= 0 || facts.length_hmm <= 0) {
        // No size known: the printer's first sheet.
        pwg_media_t* pwg = pwgMediaForPWG(media_sizes[0].pwg_name);
        facts.media = media_sizes[0].pwg_name;
        facts.width_hmm = pwg ? pwg->width : 21000;
        facts.length_hmm = pwg ? pwg->length : 29700;
    }
    return facts;
}

}  // namespace

std::string test_page_pdf(const test_page_facts& facts) {
    // Hundredths of a millimetre become millimetres for the drawing and points for the page: 21000
    // gives 210 and 595.276.
    const double width = facts.width_hmm / 100.0, length = facts.length_hmm / 100.0;
    constexpr double pt_per_mm = 72.0 / 25.4;
    return pdf_file(page_drawing(facts, width, length), width * pt_per_mm, length * pt_per_mm);
}

// Returns buffer holding the new file's path, or null with the reason logged. On success the file
// stays on disk, and removing it is left to others.
const char* make_test_page_file(pappl_printer_t* printer, char* buffer, std::size_t size) {
    const std::string pdf = test_page_pdf(facts_of(printer));
    const std::string pattern = hold_directory() + "/test-page-XXXXXX.pdf";
    // mkstemps() replaces the X's in place, so it needs a writable, null-terminated copy;
    // afterwards name holds the real path.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Checked before the file is made, so a path that would not fit leaves nothing behind; at
    // equal size the final null would have no room.
    if (pattern.size() >= size) {
        papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, APP_MSG_TEST_PAGE_FAILED, name.data(), std::strerror(ENAMETOOLONG));
        return nullptr;
    }
    // 4 is the length of ".pdf", the ending that mkstemps() must leave alone; the X's have to
    // stand right before it.
    unique_fd fd(::mkstemps(name.data(), 4));
    if (!fd || !write_all(fd.get(), reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size())) {
        // Saved first, because unlink() may change errno. The file is removed only when it was
        // created, so a failed write leaves no partial page.
        const int error = errno;
        if (fd) ::unlink(name.data());
        papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, APP_MSG_TEST_PAGE_FAILED, name.data(), std::strerror(error));
        return nullptr;
    }
    papplCopyString(buffer, name.data(), size);
    papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, APP_MSG_TEST_PAGE, name.data());
    return buffer;
}

}  // namespace zovozezuv::app
