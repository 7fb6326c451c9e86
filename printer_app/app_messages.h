// Every line the printer application adds to PAPPL's log and every
// job-state-message it sets, in one place so that the texts can be
// reviewed together. All texts are printf formats.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace zovozezuv::app {

// One of the texts below, formatted.
inline std::string app_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The buffer holds 1199 bytes and the NUL, so a longer expansion, say one with a long path in it,
// keeps only its first 1199 bytes. The format attribute stays on the separate declaration above,
// since GCC takes none after the declarator of a definition.
inline std::string app_text(const char* format, ...) {
    char text[1200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace zovozezuv::app

// server setup
#define APP_MSG_BAD_PORT "bad server-port value '%s'"
#define APP_MSG_BAD_LOG_LEVEL "bad log-level value '%s' (debug, info, warn, error or fatal)"
// Ends in a newline of its own, as do the other texts that open with "%s:"; texts for PAPPL's log,
// such as APP_MSG_STATE_FILE, carry none.
#define APP_MSG_STATE_DIR_FAILED "%s: state directory %s can't be made: %s\n"
#define APP_MSG_SYSTEM_FAILED "%s: the server could not be set up\n"
#define APP_MSG_STATE_FILE "State file is '%s'."
#define APP_MSG_LISTEN_FAILED "%s: can't listen on %s port %d (another server may be running there); not started\n"
#define APP_MSG_ALREADY_RUNNING "%s: a server already answers on %s; not started\n"

#define APP_MSG_TLS_DIR_FAILED "TLS folder %s can't be made: %s"

// administration
#define APP_MSG_AUTH_FAILED "User '%s' failed to authenticate through PAM service '%s'."
// admin_access logs this only for a client that is not on loopback, and answers "forbidden" rather
// than "unauthorized": with no PAM service set, no password could help.
#define APP_MSG_ADMIN_REFUSED_REMOTE "Administration refused: a network client, and no auth-service is set."
// By the time this is logged the user has authenticated, and the group named is equal to PAPPL's
// admin group.
#define APP_MSG_ADMIN_REFUSED_USER "Administration refused: user '%s' is not in group '%s'."
#define APP_MSG_FILE_DEVICE_REFUSED "A printer on '%s' refused: printers on file: devices are made only through the local socket, not by a network client."
// The mode is passed as unsigned and prints in octal with its leading zero: 0660 with "its owner
// and group ...", or 0600 with "its owner only" when the group could not be given the socket.
#define APP_MSG_SOCKET_MODE "Local socket %s has mode %04o (%s)."
#define APP_MSG_SOCKET_MODE_FAILED "Local socket %s can't be restricted: %s"

// the status subcommand
#define APP_MSG_STATUS_NO_PRINTERS "Running, idle since %s, no printers.\n"

// the test page
#define APP_MSG_TEST_PAGE "Test page written to %s."
#define APP_MSG_TEST_PAGE_FAILED "The test page %s could not be written: %s"

#define APP_MSG_SAVE_FAILED "The state could not be saved."
#define APP_MSG_SAVE_SKIPPED "The state was not saved: a document was still being received."
#define APP_MSG_STOP_SIGNALS_FAILED "SIGTERM and SIGINT could not be taken over: a job waiting for its printer delays the stop."
#define APP_MSG_STOP_CANCELS_WAITING "Cancelled as the server stops: the printer did not answer."

// jobs
#define APP_MSG_JOB_THREAD_TWICE "Another thread has this job in hand, or its client's: this one ends."
#define APP_MSG_JOB_NOT_PENDING "The job is no longer pending (cancelled before it printed): it is not started."
#define APP_MSG_CANCEL_WAITS_FOR_START "Cancel waits for the job's start under way."
#define APP_MSG_NO_DOCUMENT_FILE "The job has no document file (it was cancelled)."
// Takes the page, the lines that came and the lines due, in that order: 3, 1200 and 7016 give
// "inside page 3 (1200 of its 7016 lines came)".
#define APP_MSG_PAGE_CUT "The document ended inside page %u (%u of its %u lines came); the pages before it were printed."
// The numbers match job_plan's fields. With collate=1 the pages given already contain every copy,
// so copies is not to be read as a further multiplier.
#define APP_MSG_JOB_PLAN "Printer stream: %s copies=%d collate=%d duplex=%d."
#define APP_MSG_CORE_START_FAILED "The printer stream could not be started."
#define APP_MSG_PAGE_NO_MEMORY "No memory for a page of %ux%u pixels."
#define APP_MSG_PAGE_BAD_HEADER "Page %u is not a 1-bit page of the printer (%ux%u, %u bits per pixel)."
// Fits loop_end::page_failed, where the records sent earlier are complete; APP_MSG_WRITE_FAILED
// fits stream_failed, where that can't be said.
#define APP_MSG_PAGE_FAILED "A page could not be coded for the printer; the job stops after the pages before it."
#define APP_MSG_WRITE_FAILED "The printer stream could not be written to the device."
#define APP_MSG_HOLD_FAILED "The pages of the first copy could not be kept for the other copies: %s"
#define APP_MSG_PAGE_RANGE "page-ranges: pages %u to %u of the document print."
#define APP_MSG_JOB_COUNT "The printer got %d impression(s) on %d sheet(s)."
// turn_due looks at the cancel flag between pages, so a cancel keeps the next page from being
// taken in.
#define APP_MSG_CANCELLED "Cancelled; the printer stream ends with the page in hand."
#define APP_MSG_RAW_READ_FAILED "The job's file %s can't be read: %s"
#define APP_MSG_RAW_WRITE_FAILED "The job's file could not be sent to the device."

// PDF documents
#define APP_MSG_GS_START_FAILED "Ghostscript (%s) could not be started: %s"
#define APP_MSG_GS_COMMAND "Rendering with: %s"
#define APP_MSG_PDF_FAILED "The PDF document could not be rendered: %s"
// This text and the others here without a closing stop are worded to follow a colon, as in "The
// PDF document could not be rendered: no page came out of Ghostscript".
#define APP_MSG_PDF_NO_PAGES "no page came out of Ghostscript"
#define APP_MSG_PDF_BAD_OUTPUT "Ghostscript's output stopped inside page %u"
// For a child that exited by itself; child_process::wait() sets either the exit status or the
// signal, and the signal has the next text.
#define APP_MSG_PDF_STATUS "Ghostscript ended with status %d"
#define APP_MSG_PDF_SIGNAL "Ghostscript was killed by signal %d"
// The resolution is a string here, unlike the integer ppi of the image texts, so it must be
// formatted before the call.
#define APP_MSG_PDF_PAGE "PDF page %u rendered at %ux%u (%s dpi), turned %s."
#define APP_MSG_PDF_PAGES_MISSING "Ghostscript stopped before page %u of the pages to %u"
#define APP_MSG_PDF_BAD_SIZES "Ghostscript's list of the page sizes is unreadable"
#define APP_MSG_PDF_PAGE_TOO_LARGE "PDF page %u is too large to print at its size; it is fitted to the sheet."
// Takes the range's first and last page, then the document's length: 8, 10 and 5 for pages 8-10 of
// five.
#define APP_MSG_PDF_NO_PAGE_IN_RANGE "page-ranges %u-%u select no page of the %u-page document; nothing prints."

// PNG documents
#define APP_MSG_PNG_FAILED "The PNG image can't be printed: %s"
#define APP_MSG_PNG_TOO_LARGE "it is %u x %u pixels, more than the 16384 x 16384 the printer application takes"
// An alias, not a copy: the text names no image format, so it can serve others than PNG, and an
// edit to it changes both names.
#define APP_MSG_IMAGE_TOO_LARGE APP_MSG_PNG_TOO_LARGE
#define APP_MSG_PNG_SIZE "PNG image of %ux%u, %d byte(s) per pixel, %d ppi."

// JPEG documents
#define APP_MSG_JPEG_FAILED "The JPEG image can't be printed: %s"
#define APP_MSG_JPEG_SIZE "JPEG image of %ux%u, %d byte(s) per pixel, %d ppi."

// mends of PAPPL's request handling
#define APP_MSG_PAPPL_STEP_MISSING "zovozezuv-printer-app: libpappl has no %s; this build needs PAPPL 1.3.1\n"
#define APP_MSG_FORMAT_NOT_SUPPORTED "The printer can't print documents of type %s."
#define APP_MSG_SIDES_NOT_SET "The new sides-default could not be kept."
#define APP_MSG_OPTION_DEFAULT_LINE "  -o %s=%s (default)\n"
#define APP_MSG_OPTION_LINE "  -o %s=%s\n"
