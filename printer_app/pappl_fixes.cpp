// Mends for faults of PAPPL 1.3.1 (Debian 12's libpappl1) that its public
// API gives no way around, each in one of PAPPL's own steps of an IPP
// request:
//
// - the check of a document's format looks for document-format-supported
//   among the printer's fixed attributes, where it never is, so any format
//   is taken and the job aborts later: the format is checked here against
//   what the printer lists (worked out as PAPPL lists it);
// - Set-Printer-Attributes knows no sides-default, and PAPPL's own
//   "modify -o media=..." sends media-default in the job group, which it
//   then refuses: sides-default is applied here, media-default moved to
//   the printer group (both checked against the printer's values);
// - a printer made while the server runs reports printer-id 0 until a
//   restart, so "delete" can't find it, and printer-up-time 0 (IPP's
//   range starts at 1) in its first second;
// - printer-uri-supported is one URI for a client on the local host, while
//   uri-security-supported always has two values; print-quality-supported
//   lists draft and high, which the driver does not carry out;
// - a held job's job-state-reasons leave out job-hold-until-specified,
//   and are missing altogether when it is the only reason;
// - a gray PWG raster or Apple raster page wider than the job's media
//   overruns the 1-bit line PAPPL dithers it into (its size is the
//   media's): the job's page is made as wide as the raster's page, whose
//   header was the last one read on the job's thread (PAPPL reads it with
//   CUPS's cupsRasterReadHeader2, defined here as well);
// - "options -d P" lists no sides.
//
// Each step keeps PAPPL's own name: the server binary defines it, so that
// libpappl's calls (through its PLT) reach the function here, which calls
// PAPPL's own with dlsym(RTLD_NEXT). The steps are PAPPL's private
// functions of this one version; tests/app/test_app_defaults.sh and
// test_app_ipptool.sh show each mend at work with the real server.

#include <dlfcn.h>
#include <pappl/pappl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "printer_app/app_messages.h"

namespace {

template <typename F>
F pappl_step(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        std::fprintf(stderr, APP_MSG_PAPPL_STEP_MISSING, name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

// The format PAPPL settled on: what it detected in an
// application/octet-stream document, else the format named.
const char* request_format(ipp_t* request) {
    if (ipp_attribute_t* a = ippFindAttribute(request, "document-format-detected", IPP_TAG_MIMETYPE))
        return ippGetString(a, 0, nullptr);
    if (ipp_attribute_t* a = ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE))
        return ippGetString(a, 0, nullptr);
    return nullptr;
}

// PAPPL's lookup of a filter from one format to another (exported, private).
extern "C" void* _papplSystemFindMIMEFilter(pappl_system_t* system, const char* source, const char* destination);

// What the printer's document-format-supported lists, as PAPPL makes it:
// PWG and Apple raster, the driver's own format, and each format a filter
// turns into the driver's format or PWG raster. It is worked out here
// rather than read from a copy of the printer's driver attributes: a copy
// shares their collections and counts its references to them unlocked,
// so that copies made by jobs arriving at once free a collection the
// printer still holds.
bool printer_lists_format(pappl_printer_t* printer, const char* format) {
    if (!std::strcmp(format, "image/pwg-raster") || !std::strcmp(format, "image/urf")) return true;
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    if (data.format && !std::strcmp(format, data.format)) return true;
    pappl_system_t* system = papplPrinterGetSystem(printer);
    return (data.format && _papplSystemFindMIMEFilter(system, format, data.format)) ||
           _papplSystemFindMIMEFilter(system, format, "image/pwg-raster");
}

void respond_format_not_supported(pappl_client_t* client, const char* format) {
    ipp_t* response = papplClientGetResponse(client);
    papplClientRespondIPP(client, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, APP_MSG_FORMAT_NOT_SUPPORTED,
                          format);
    ippAddString(response, IPP_TAG_UNSUPPORTED_GROUP, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
}

ipp_attribute_t* find_in_group(ipp_t* ipp, const char* name, ipp_tag_t group, bool in_group) {
    for (ipp_attribute_t* a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
        const char* n = ippGetName(a);
        if (n && !std::strcmp(n, name) && ((ippGetGroupTag(a) == group) == in_group)) return a;
    }
    return nullptr;
}

bool driver_lists_media(const pappl_pr_driver_data_t& data, const char* size) {
    for (int i = 0; i < data.num_media; ++i)
        if (data.media[i] && !std::strcmp(data.media[i], size)) return true;
    return false;
}

// media-default as a printer attribute, whichever group the client put it
// in; a size the printer does not list is refused.
void take_media_default(pappl_client_t* client, ipp_t* request, const pappl_pr_driver_data_t& data) {
    ipp_attribute_t* media = find_in_group(request, "media-default", IPP_TAG_PRINTER, false);
    if (!media) media = find_in_group(request, "media-default", IPP_TAG_PRINTER, true);
    if (!media) return;
    const char* size = ippGetString(media, 0, nullptr);
    if (ippGetCount(media) != 1 || !size || !driver_lists_media(data, size)) {
        papplClientRespondIPPUnsupported(client, media);
        ippDeleteAttribute(request, media);
        return;
    }
    if (ippGetGroupTag(media) == IPP_TAG_PRINTER) return;
    const std::string value = size;
    ippDeleteAttribute(request, media);
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-default", nullptr, value.c_str());
}

pappl_sides_t sides_value(const char* keyword) {
    static const struct {
        const char* name;
        pappl_sides_t value;
    } names[] = {{"one-sided", PAPPL_SIDES_ONE_SIDED},
                 {"two-sided-long-edge", PAPPL_SIDES_TWO_SIDED_LONG_EDGE},
                 {"two-sided-short-edge", PAPPL_SIDES_TWO_SIDED_SHORT_EDGE}};
    for (const auto& n : names)
        if (keyword && !std::strcmp(keyword, n.name)) return n.value;
    return static_cast<pappl_sides_t>(0);
}

// sides-default, taken out of the request (PAPPL would refuse it); 0 when
// there is none or it was refused.
pappl_sides_t take_sides_default(pappl_client_t* client, ipp_t* request, const pappl_pr_driver_data_t& data) {
    ipp_attribute_t* sides = find_in_group(request, "sides-default", IPP_TAG_PRINTER, true);
    if (!sides) return static_cast<pappl_sides_t>(0);
    const pappl_sides_t value = sides_value(ippGetString(sides, 0, nullptr));
    const bool ok = ippGetCount(sides) == 1 && ippGetValueTag(sides) == IPP_TAG_KEYWORD && value &&
                    (data.sides_supported & value);
    if (!ok) papplClientRespondIPPUnsupported(client, sides);
    ippDeleteAttribute(request, sides);
    return ok ? value : static_cast<pappl_sides_t>(0);
}

ipp_attribute_t* last_attribute(ipp_t* ipp) {
    ipp_attribute_t* last = nullptr;
    for (ipp_attribute_t* a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) last = a;
    return last;
}

// The attributes PAPPL added after `before` (the whole response when null).
std::vector<ipp_attribute_t*> added_since(ipp_t* ipp, ipp_attribute_t* before) {
    std::vector<ipp_attribute_t*> added;
    bool past = before == nullptr;
    for (ipp_attribute_t* a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
        if (past) added.push_back(a);
        if (a == before) past = true;
    }
    return added;
}

ipp_attribute_t* named(const std::vector<ipp_attribute_t*>& attrs, const char* name) {
    for (ipp_attribute_t* a : attrs) {
        const char* n = ippGetName(a);
        if (n && !std::strcmp(n, name)) return a;
    }
    return nullptr;
}

// CUPS 2.4's ippDeleteValues can't remove a last value, so an attribute
// that loses values is made anew. It goes to the end of the response,
// which is still the group of this printer's attributes.
void replace_keywords(ipp_t* response, ipp_attribute_t* attr, const std::vector<const char*>& values) {
    const std::string name = ippGetName(attr);
    ippDeleteAttribute(response, attr);
    ippAddStrings(response, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name.c_str(), static_cast<int>(values.size()), nullptr,
                  values.data());
}

// One uri-security-supported value for each printer-uri-supported value,
// in the same order: "none" for the ipp URI, "tls" for the ipps URI. The
// URIs are the ones PAPPL gives this client: ipp unless TLS is required
// of clients off this host, ipps for clients off this host unless TLS is
// off.
void match_uri_security(pappl_client_t* client, ipp_t* response, ipp_attribute_t* security) {
    if (!security) return;
    pappl_system_t* system = papplClientGetSystem(client);
    const bool local = httpAddrLocalhost(httpGetAddress(papplClientGetHTTP(client)));
    std::vector<const char*> values;
    if (local || !papplSystemGetTLSOnly(system)) values.push_back("none");
    if (!local && !(papplSystemGetOptions(system) & PAPPL_SOPTIONS_NO_TLS)) values.push_back("tls");
    if (static_cast<int>(values.size()) == ippGetCount(security)) return;
    replace_keywords(response, security, values);
}

// Every attribute is looked up before any is changed: a change may move
// the attribute it changes.
void mend_printer_attributes(pappl_printer_t* printer, pappl_client_t* client, ipp_t* response,
                             const std::vector<ipp_attribute_t*>& attrs) {
    ipp_attribute_t* id = named(attrs, "printer-id");
    ipp_attribute_t* settable = named(attrs, "printer-settable-attributes");
    ipp_attribute_t* quality = named(attrs, "print-quality-supported");
    ipp_attribute_t* security = named(attrs, "uri-security-supported");
    ipp_attribute_t* up_time = named(attrs, "printer-up-time");
    if (id) ippSetInteger(response, &id, 0, papplPrinterGetID(printer));
    if (up_time && ippGetInteger(up_time, 0) < 1) ippSetInteger(response, &up_time, 0, 1);
    if (settable && !ippContainsString(settable, "sides-default"))
        ippSetString(response, &settable, ippGetCount(settable), "sides-default");
    // The driver prints every job alike: "normal" is the one quality.
    if (quality && ippGetCount(quality) > 1) {
        ippDeleteAttribute(response, quality);
        ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "print-quality-supported", IPP_QUALITY_NORMAL);
    }
    match_uri_security(client, response, security);
}

// The "-o sides=..." lines of "options", in PAPPL's own form.
void print_sides_lines(ipp_t* response) {
    ipp_attribute_t* supported = ippFindAttribute(response, "sides-supported", IPP_TAG_KEYWORD);
    const char* def = ippGetString(ippFindAttribute(response, "sides-default", IPP_TAG_KEYWORD), 0, nullptr);
    if (!supported) return;
    if (def) std::printf(APP_MSG_OPTION_DEFAULT_LINE, "sides", def);
    for (int i = 0; i < ippGetCount(supported); ++i) {
        const char* value = ippGetString(supported, i, nullptr);
        if (!def || std::strcmp(value, def)) std::printf(APP_MSG_OPTION_LINE, "sides", value);
    }
}

// sides-default and sides-supported of the printer that "options" names,
// reached as PAPPL's own subcommands reach it.
ipp_t* query_sides(const char* base_name, int num_options, cups_option_t* options) {
    using connect_fn = http_t* (*)(const char*, bool);
    using connect_uri_fn = http_t* (*)(const char*, const char*, char*, size_t);
    using printer_uri_fn = void (*)(ipp_t*, const char*, char*, size_t);
    using default_printer_fn = char* (*)(http_t*, char*, size_t);
    static const connect_fn connect = pappl_step<connect_fn>("_papplMainloopConnect");
    static const connect_uri_fn connect_uri = pappl_step<connect_uri_fn>("_papplMainloopConnectURI");
    static const printer_uri_fn add_uri = pappl_step<printer_uri_fn>("_papplMainloopAddPrinterURI");
    static const default_printer_fn default_printer =
        pappl_step<default_printer_fn>("_papplMainloopGetDefaultPrinter");

    char resource[1024] = "", name[256] = "";
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    static const char* const wanted[] = {"sides-default", "sides-supported"};
    http_t* http = nullptr;
    if (const char* uri = cupsGetOption("printer-uri", num_options, options)) {
        http = connect_uri(base_name, uri, resource, sizeof resource);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    } else if ((http = connect(base_name, true)) != nullptr) {
        const char* printer = cupsGetOption("printer-name", num_options, options);
        if (!printer) printer = default_printer(http, name, sizeof name);
        if (printer) add_uri(request, printer, resource, sizeof resource);
    }
    if (!http || !resource[0]) {
        ippDelete(request);
        if (http) httpClose(http);
        return nullptr;
    }
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    ipp_t* response = cupsDoRequest(http, request, resource);
    httpClose(http);
    return response;
}

// A page at least as wide as the raster page it is made from.
void widen_to_raster(cups_page_header2_t& page, unsigned raster_width) {
    if (raster_width <= page.cupsWidth) return;
    page.cupsWidth = raster_width;
    page.cupsBytesPerLine = (page.cupsWidth * page.cupsBitsPerPixel + 7) / 8;
}

}  // namespace

extern "C" {

using validate_fn = bool (*)(pappl_client_t*);
using set_attributes_fn = bool (*)(pappl_client_t*, pappl_printer_t*);
using copy_attributes_fn = void (*)(pappl_printer_t*, pappl_client_t*, cups_array_t*, const char*);
using show_options_fn = int (*)(const char*, int, cups_option_t*);

// Print-Job, Validate-Job, Create-Job and Send-Document: a format the
// printer does not list is refused in the request.
bool _papplJobValidateDocumentAttributes(pappl_client_t* client) {
    static const validate_fn pappl_own = pappl_step<validate_fn>("_papplJobValidateDocumentAttributes");
    if (!pappl_own(client)) return false;
    const char* format = request_format(papplClientGetRequest(client));
    pappl_printer_t* printer = papplClientGetPrinter(client);
    if (!format || !printer || !std::strcmp(format, "application/octet-stream")) return true;
    if (printer_lists_format(printer, format)) return true;
    respond_format_not_supported(client, format);
    return false;
}

bool _papplPrinterSetAttributes(pappl_client_t* client, pappl_printer_t* printer) {
    static const set_attributes_fn pappl_own = pappl_step<set_attributes_fn>("_papplPrinterSetAttributes");
    ipp_t* request = papplClientGetRequest(client);
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    take_media_default(client, request, data);
    const pappl_sides_t sides = take_sides_default(client, request, data);
    if (!pappl_own(client, printer)) return false;
    if (sides) {
        papplPrinterGetDriverData(printer, &data);
        data.sides_default = sides;
        if (!papplPrinterSetDriverDefaults(printer, &data, 0, nullptr)) {
            papplClientRespondIPP(client, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, APP_MSG_SIDES_NOT_SET);
            return false;
        }
    }
    return true;
}

void _papplPrinterCopyAttributesNoLock(pappl_printer_t* printer, pappl_client_t* client, cups_array_t* ra,
                                       const char* format) {
    static const copy_attributes_fn pappl_own =
        pappl_step<copy_attributes_fn>("_papplPrinterCopyAttributesNoLock");
    ipp_t* response = papplClientGetResponse(client);
    ipp_attribute_t* before = last_attribute(response);
    pappl_own(printer, client, ra, format);
    mend_printer_attributes(printer, client, response, added_since(response, before));
}

// PAPPL's "options" listing, with the sides lines added at the end of the
// job options.
int _papplMainloopShowOptions(const char* base_name, int num_options, cups_option_t* options) {
    static const show_options_fn pappl_own = pappl_step<show_options_fn>("_papplMainloopShowOptions");

    std::fflush(stdout);
    FILE* listing = std::tmpfile();
    const int saved = listing ? ::dup(STDOUT_FILENO) : -1;
    if (saved < 0) {
        if (listing) std::fclose(listing);
        return pappl_own(base_name, num_options, options);
    }
    ::dup2(fileno(listing), STDOUT_FILENO);
    const int status = pappl_own(base_name, num_options, options);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    ipp_t* response = status == 0 ? query_sides(base_name, num_options, options) : nullptr;
    std::rewind(listing);
    char line[2048];
    bool in_job_options = false;
    while (std::fgets(line, sizeof line, listing)) {
        if (in_job_options && line[0] == '\n') {
            print_sides_lines(response);
            in_job_options = false;
        }
        if (!std::strncmp(line, "Print job options:", 18)) in_job_options = true;
        std::fputs(line, stdout);
    }
    if (in_job_options) print_sides_lines(response);
    std::fclose(listing);
    ippDelete(response);
    return status;
}

void _papplJobCopyStateNoLock(pappl_job_t* job, ipp_tag_t group_tag, ipp_t* ipp, cups_array_t* ra) {
    using copy_state_fn = void (*)(pappl_job_t*, ipp_tag_t, ipp_t*, cups_array_t*);
    static const copy_state_fn pappl_own = pappl_step<copy_state_fn>("_papplJobCopyStateNoLock");
    ipp_attribute_t* before = last_attribute(ipp);
    pappl_own(job, group_tag, ipp, ra);
    if (ra && !cupsArrayFind(ra, const_cast<char*>("job-state-reasons"))) return;
    if (!(papplJobGetReasons(job) & PAPPL_JREASON_JOB_HOLD_UNTIL_SPECIFIED)) return;
    static const char* const held = "job-hold-until-specified";
    ipp_attribute_t* reasons = named(added_since(ipp, before), "job-state-reasons");
    if (!reasons)
        ippAddString(ipp, group_tag, IPP_TAG_KEYWORD, "job-state-reasons", nullptr, held);
    else if (!ippContainsString(reasons, held))
        ippSetString(ipp, &reasons, ippGetCount(reasons), held);
}

// The width of the raster page whose header PAPPL read last on this
// thread (it reads one with cupsRasterReadHeader2, then makes the page's
// print options, on the same thread); 0 before any.
thread_local unsigned last_raster_width = 0;

unsigned cupsRasterReadHeader2(cups_raster_t* ras, cups_page_header2_t* header) {
    using read_header_fn = unsigned (*)(cups_raster_t*, cups_page_header2_t*);
    static const read_header_fn cups_own = pappl_step<read_header_fn>("cupsRasterReadHeader2");
    const unsigned ok = cups_own(ras, header);
    last_raster_width = ok ? header->cupsWidth : 0;
    return ok;
}

pappl_pr_options_t* papplJobCreatePrintOptions(pappl_job_t* job, unsigned num_pages, bool color) {
    using create_options_fn = pappl_pr_options_t* (*)(pappl_job_t*, unsigned, bool);
    static const create_options_fn pappl_own = pappl_step<create_options_fn>("papplJobCreatePrintOptions");
    pappl_pr_options_t* options = pappl_own(job, num_pages, color);
    const char* format = papplJobGetFormat(job);
    const bool raster = format && (!std::strcmp(format, "image/pwg-raster") || !std::strcmp(format, "image/urf"));
    if (options && raster) widen_to_raster(options->header, last_raster_width);
    return options;
}

}  // extern "C"
