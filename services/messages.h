// Every line the filter writes to its log, in one place so that the
// texts can be reviewed together. The scheduler reads the level prefix
// of each line; two lines (the usage line and the buffer failure) carry
// none on purpose. All texts are printf formats.
#pragma once

#include "services/log.h"

// job setup
#define MSG_ARGV "DEBUG: velmor_corvantel argv[%d]=%s \n"
// The order is the one in which CUPS passes arguments to a filter; by that convention the job's
// data comes on standard input when no file is given.
#define MSG_USAGE "Usage: %s job user title copies options [file]\n"
#define MSG_NOCOLLATE_FOUND "DEBUG: option nocollate found\n"
#define MSG_COLLATE_FOUND "DEBUG: option collate found\n"
#define MSG_COLLATE_IS "DEBUG: collate is %d\n"
#define MSG_BUFF_MALLOC_FAILED "Buff1 or Buff2 malloc failed\n"
#define MSG_PPD_OPEN_FAILED "ERROR: Unable to open PPD file!\n"
// cupsGetOption gives null for an option that is absent, and a null for %s is undefined, so only a
// value that was found belongs here.
#define MSG_OPTION_PAGESIZE "DEBUG: option PageSize,value=%s\n"
// The line says PaperBox, so that is the word to search a log for.
#define MSG_OPTION_INPUTSLOT "DEBUG: option PaperBox,value=%s\n"
#define MSG_DUPLEX_IS "DEBUG: duplex is %d \n"
#define MSG_INPUT_COPIES "DEBUG: input copies is %d \n"
// The path comes first, the reason second; both are strings, so the compiler can't notice them
// swapped.
#define MSG_INPUT_OPEN_FAILED "ERROR: The job's raster file %s can't be opened: %s\n"
#define MSG_INPUT_READ_FAILED "ERROR: The job's raster can't be read from %s: %s\n"
#define MSG_FIRST_HEADER_NULL "DEBUG: First page header is null \n"
#define MSG_CANCELLED_BEFORE_FIRST_PAGE "DEBUG: Job cancelled before its first page arrived\n"
#define MSG_NOT_A_RASTER "ERROR: The job's input is not a CUPS raster stream with a page\n"
#define MSG_JOB_PARAMS "DEBUG: job_params=%s \n"
// %d takes an int: a std::size_t has to be cast first, being wider on 64-bit systems.
#define MSG_JOB_PARAMS_SIZE "DEBUG: job_params_size=%d \n"
// Written by the SIGTERM handler with write(2); keep it a literal.
#define MSG_SIGTERM "DEBUG: 捕获SIGTERM信号,终止中\n"

// spool directory
#define MSG_SPOOL_NOT_OURS \
    "WARNING: Spool directory %s is %s, not a directory of the user the filter runs as (uid %u); this job spools in %s instead. An administrator should remove %s so that jobs share one spool directory again.\n"
// Four strings in a row: the shared directory, what is wrong with it, the place where the job's
// own was tried, and the reason that failed.
#define MSG_SPOOL_PRIVATE_FAILED \
    "ERROR: Spool directory %s is %s, and no spool directory of the job's own can be made in %s: %s\n"
#define MSG_SPOOL_CREATE_FAILED "ERROR: Spool directory %s can't be created: %s\n"
#define MSG_SPOOL_UNUSABLE "ERROR: Spool directory %s can't be used: %s\n"
#define MSG_SPOOL_LOCK_FAILED "ERROR: Spool lock file %s can't be used: %s\n"
#define MSG_SPOOL_WAITING "DEBUG: A running job holds job number %d in the spool directory; waiting for it to end\n"
#define MSG_SPOOL_WAIT_CANCELLED "DEBUG: Job cancelled while waiting for the running job of number %d\n"

// page capture
#define MSG_PAGE_BEGIN "DEBUG: Page%d begin ,page_width = %d,page_height=%d, page_line_bytes=%d \n"
// CUPS also shows the text of an INFO line as the printer's state message, so users see this one,
// unlike the DEBUG lines.
#define MSG_PRINTING_PAGE "INFO: Printing page %d\n"
#define MSG_PAGE_READ "DEBUG: Page %d read %d pixels\n"
#define MSG_EXTRA_FILE_CREATE \
    "DEBUG: extra file %s not exists, ignore, create a empty pbm file, cupsheight %d, width %d bytesperline %d\n"
#define MSG_PAGE_DEPTH "ERROR: Page %d has %u bits per pixel; this printer takes 1-bit black raster only\n"
#define MSG_PAGE_COLOUR \
    "ERROR: Page %d is in colour space %s (%u), %u colour(s), %s order (%u); this printer prints one colour, black: colour space K, or grey W or SW\n"
#define MSG_PAGE_GEOMETRY \
    "ERROR: Page %d of %u x %u pixels with %u bytes per line is not a usable bitmap (%s)\n"
// Both sizes are unsigned long long, since bytes per line times height can wrap in 32 bits: 65536
// x 65536 would give 0.
#define MSG_PAGE_TOO_LARGE \
    "ERROR: Page %d needs %llu bytes of bitmap, more than the %llu bytes the filter holds for one page\n"
// The number is that of the last page that arrived, while MSG_HEADER_UNREADABLE names the page
// that failed: after page 2 it is 2 here and 3 there.
#define MSG_INPUT_CANCELLED "DEBUG: Job cancelled while waiting for its raster; page %d is the last\n"
#define MSG_HEADER_UNREADABLE \
    "ERROR: Page %d: its raster header can't be read; the job ends with the pages before it\n"
// The closing %s completes "bytes of", so it takes a noun that says what the memory was for.
#define MSG_PAGE_NO_MEMORY "ERROR: Page %d: no memory for %llu bytes of %s\n"
#define MSG_PBM_CREATE_FAILED "ERROR: Page %d: spool file %s can't be created: %s\n"
#define MSG_PBM_WRITE_FAILED "ERROR: Page %d: spool file %s can't be written in full: %s\n"

// encoding and read-back
#define MSG_PBMTOJBG "DEBUG: pbmtojbg: %s\n"
// The last %s is for a bare cause; a whole log line put there would carry a second level prefix
// into the middle of this one.
#define MSG_ENCODE_FAILED "ERROR: Page %d: %s can't be encoded: %s\n"
#define MSG_JBG_SEEK_END_FAILED "DEBUG: page %d fseek end failed\n"
// %ld matches the long that ftell returns.
#define MSG_JBG_SIZE "DEBUG: page %d jbg file size: %ld \n"
#define MSG_JBG_FTELL_FAILED "DEBUG: page %d ftell failed \n"
#define MSG_JBG_SEEK_BEGIN_FAILED "DEBUG: page %d fseek begin failed\n"
#define MSG_EXTRA_JBG_SEEK_END_FAILED "DEBUG: extra page %d fseek end failed\n"
#define MSG_EXTRA_JBG_SIZE "DEBUG: extra page %d jbg file size: %ld \n"
#define MSG_EXTRA_JBG_FTELL_FAILED "DEBUG: extra page %d ftell failed \n"
#define MSG_EXTRA_JBG_SEEK_BEGIN_FAILED "DEBUG: extra page %d fseek begin failed\n"
#define MSG_JBG_OPEN_FAILED "ERROR: Page %d: JBIG spool file %s can't be opened: %s\n"
// The DEBUG lines for failed seeks give only the page; this one adds the file and the reason.
#define MSG_JBG_POSITION_FAILED "ERROR: Page %d: JBIG spool file %s can't be positioned: %s\n"
#define MSG_JBG_NOT_A_FILE "ERROR: Page %d: JBIG spool file %s can't be read back: %s\n"
#define MSG_JBG_READ_FAILED "ERROR: Page %d: JBIG spool file %s can't be read in full: %s\n"
// The limit is the largest signed 32-bit number, so 2147483648 bytes is the first size over it;
// %lld prints such a size whole.
#define MSG_JBG_TOO_LARGE \
    "ERROR: Page %d: %lld bytes of JBIG data are more than a page record can carry (2147483647)\n"

// pages handed over as bitmaps
#define MSG_BITMAP_ENCODE_FAILED "ERROR: Page %d can't be encoded: %s\n"
#define MSG_BITMAP_MISSING "ERROR: Page %d was announced but never handed over\n"

// page loop and copy emission
#define MSG_HANDLEIMG_DONE "DEBUG: page %d handleImg done,pring m_page=%d begin\n"
#define MSG_CANCEL_LAST "DEBUG: cancel job, page %d handleImg done,pring m_page=%d is last page,\n"
#define MSG_BUFF_LOAD "DEBUG: m_page %d buff load collate %d duplex %d \n"
#define MSG_PRINT_PAGE "DEBUG: print m_page %d collate %d duplex %d copies %d\n"
#define MSG_FORCE_LAST_0 "DEBUG: force lastpage to 0\n"
#define MSG_FORCE_LAST_1 "DEBUG: force lastpage to 1\n"
#define MSG_CURRENT_LASTPAGE "DEBUG: current lastpage is %d pageno is %d\n"
#define MSG_HEADER_DONE "DEBUG: write page %d header done\n"
#define MSG_DATA_DONE "DEBUG: write page data done\n"
#define MSG_JBG_DONE "DEBUG: print m_page %d write jbg done\n"
// CUPS reads this line for page accounting, as a page number and a count of copies. The count is
// fixed at 1, so three copies of a page take three lines.
#define MSG_PAGE_ACCOUNTING "PAGE: %d 1\n"
#define MSG_CANCEL_COPIES "DEBUG: cancel job, m_page %d copies %d: this copy is the last\n"
#define MSG_STREAM_WRITE_FAILED "ERROR: The printer stream could not be written: %s\n"

// duplex sheets
#define MSG_DUPLEX_BUFF_LOAD "DEBUG: m_page %d buff load collate %d duplex %d lastpage is %d\n"
#define MSG_BUFF1_LOAD "DEBUG: m_page %d buff1 load \n"
#define MSG_BUFF2_LOAD "DEBUG: m_page %d buff2 load \n"
#define MSG_EXTRA_LASTPAGE "DEBUG: extra page %d lastpage to 1\n"
#define MSG_EXTRA_BUFF2_LOAD "DEBUG: extra_page m_page %d buff2 load lastpage is %d\n"
#define MSG_EXTRA_CURRENT_LASTPAGE "DEBUG: current lastpage is %d pageno %d\n"
#define MSG_FORCE_EXTRA_LAST_0 "DEBUG: force extra lastpage %d to 0 as the first print when copies is %d\n"
#define MSG_EXTRA_JBG_DONE "DEBUG: print extra m_page %d write jbg done\n"
#define MSG_NOT_EVEN_PAGE "DEBUG: not handle in even page %d, pass\n"
#define MSG_SHEET_PRINT "DEBUG: -----------------------------print m_page %d collate %d duplex %d copies %d\n"
#define MSG_PAGE1_HEADER_DONE "DEBUG: write page1 %d header done, m_page %d lastpage is %d\n"
#define MSG_PAGE1_DATA_DONE "DEBUG: write page1 data done\n"
#define MSG_PAGE2_LASTPAGE "DEBUG: page2 lastpage is %d,copies %d,pageno is %d\n"
// Takes the same two numbers in the same order as MSG_CURRENT_LASTPAGE and
// MSG_EXTRA_CURRENT_LASTPAGE; only the wording after the first number tells the three apart in a
// log.
#define MSG_SHEET_CURRENT_LASTPAGE "DEBUG: current lastpage is %d,pageno is %d\n"
// All three arguments are int, so a wrong order compiles without a warning: the page written, then
// m_page, then the lastpage value.
#define MSG_PAGE2_HEADER_DONE "DEBUG: write page2 %d header done, m_page %d lastpage is %d\n"
#define MSG_PAGE2_DATA_DONE "DEBUG: write page2 data done\n"
// Outside a % conversion, # is plain text to printf, so the row prints as it stands.
#define MSG_SHEET_DONE "DEBUG: #####################write 2pages duplex done\n"
