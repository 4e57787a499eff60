// The approval-card texts of the core's tools that change something outside
// the program: what the user is asked to allow.
#pragma once

#include "tools/tool.h"

namespace ardun::app {

// "Send CHANNEL message to TO: "TEXT"" (a text above 120 characters shown as
// its first 119 and "…"); target: the contact.
tools::Description DescribeMessagingSend(const tools::Args& args);

// "Create Rero-Dod "NAME" every N min" with the interval as asked; target: the name.
tools::Description DescribeBeesCreate(const tools::Args& args);

}  // namespace ardun::app
