// zovozezuv-printer-app: an IPP Everywhere printer application for the
// Zovozezuv monochrome page printer, built on PAPPL. Any IPP client
// prints to it without a driver; it writes the same printer stream as
// the zovozezuv CUPS filter.
//
//   zovozezuv-printer-app server -o server-port=N -o state-file=FILE ...
//   zovozezuv-printer-app add -d NAME -m zovozezuv -v URI
//
// PAPPL's main loop gives the subcommands; see zovozezuv-printer-app(1).

#include <pappl/pappl.h>

#include "printer_app/driver.h"
#include "printer_app/status_command.h"
#include "printer_app/system_setup.h"

#ifndef ZOVOZEZUV_VERSION
#define ZOVOZEZUV_VERSION "0"
#endif

using namespace zovozezuv::app;

int main(int argc, char* argv[]) {
    if (asks_server_status(argc, argv) && print_status_without_printers()) return 0;
    return papplMainloop(argc, argv, ZOVOZEZUV_VERSION, nullptr, driver_count(), driver_table(), autoadd_callback,
                         driver_callback, nullptr, nullptr, make_system, nullptr, nullptr);
}
