/*
 * Builds the text report of an inspection from its result: the job line, one line per page record,
 * then warnings and the error. The functions only return strings, and format_report joins what the
 * others make.
 */
#include "tools/inspect.h"

#include <cstdio>

namespace zovozezuv::inspect {
namespace {

// The job params as one line: control bytes become \xNN.
std::string printable_line(const std::string& text) {
    std::string line;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Tested as unsigned, because a signed char of 0x80 or more would be negative and count as
        // a control byte. Such bytes pass unchanged, which keeps UTF-8 text intact.
        if (u < 0x20 || u == 0x7f) {
            // Room for a backslash, an x, two digits and the terminator: a newline becomes \x0a.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            line += hex;
        } else {
            line += c;
        }
    }
    return line;
}

}  // namespace

std::string format_job_line(const std::string& job_params) {
    // Counts the raw bytes, so escaped text can be longer than the number says.
    return "job params (" + std::to_string(job_params.size()) + " bytes): " + printable_line(job_params) + "\n";
}

std::string format_record_line(const page_record& r) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "record %d at byte %zu: pageno %d firstpage %d lastpage %d datasize %d size %lux%lu black %.2f%%\n",
                  r.number, r.offset, r.pageno, r.firstpage, r.lastpage, r.datasize, r.width, r.height,
                  100.0 * r.black_share());
    return line;
}

std::string format_finding(const stream_finding& finding) {
    // Record number 0 stands for the job record.
    const std::string where = finding.record == 0 ? "job record" : "record " + std::to_string(finding.record);
    return where + " at byte " + std::to_string(finding.offset) + ": " + finding.what;
}

std::string format_findings(const inspect_result& result) {
    std::string lines;
    for (const stream_finding& w : result.warnings) lines += "warning: " + format_finding(w) + "\n";
    if (result.error) lines += "error: " + format_finding(*result.error) + "\n";
    return lines;
}

std::string format_report(const inspect_result& result) {
    std::string report;
    // Left out if the job record wasn't read; records and findings are still listed.
    if (result.job_record_read) report += format_job_line(result.job_params);
    for (const page_record& r : result.records) report += format_record_line(r);
    return report + format_findings(result);
}

}  // namespace zovozezuv::inspect
