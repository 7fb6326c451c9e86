// The printer driver "zovozezuv": what PAPPL advertises for the printer,
// and the raster callbacks that hand each job's pages to a job_session.
#pragma once

#include <pappl/pappl.h>

#include <string>

#include "services/holders.h"

namespace zovozezuv::app {

// The driver table for papplSystemSetPrinterDrivers / papplMainloop.
pappl_pr_driver_t* driver_table();
int driver_count();

// Fills the driver data of a printer made with the driver.
bool driver_callback(pappl_system_t* system, const char* driver_name, const char* device_uri,
                     const char* device_id, pappl_pr_driver_data_t* data, ipp_t** attrs, void* cbdata);

// Sets up a printer once PAPPL has made it (at start or when added): its
// supplies.
void printer_created(pappl_printer_t* printer, void* data);

// Names the driver for a device whose IEEE 1284 device ID is this
// printer's; null for any other device.
const char* autoadd_callback(const char* device_info, const char* device_uri, const char* device_id,
                             void* data);

// Where jobs keep the pages of collated copies (and Ghostscript its
// temporary files): the server's spool directory, set once when the
// server is set up.
void set_hold_directory(const char* directory);
const std::string& hold_directory();

// A job's print options, deleted with their holder.
inline void delete_print_options(pappl_pr_options_t* options) { papplJobDeletePrintOptions(options); }
using unique_print_options = c_handle<pappl_pr_options_t, delete_print_options>;

// The job fails: `message` goes to its log as an error and becomes its
// state message; `reason`, when given, is added to its state reasons.
void fail_job(pappl_job_t* job, const std::string& message, pappl_jreason_t reason = PAPPL_JREASON_NONE);

// The job's document broke off: the stream ends with the page in hand,
// well formed, before the driver's end-of-job callback.
void stop_job_stream(pappl_job_t* job);

}  // namespace zovozezuv::app
