#include <gtest/gtest.h>
#include "printer_app/job_choices.h"
