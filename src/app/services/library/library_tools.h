// The assistant's three tools over the document library: "library.search",
// "library.read" and "library.add" (category "library", risk low). The
// handlers only do the work; the tool registry applies mode, approvals, rate
// limit and audit before they run.
#pragma once

#include "library/library.h"
#include "tools/registry.h"

namespace ardun::app {

// Registers the three library tools. REQUIRES: `lib` outlives `tools`' use of them.
void RegisterLibraryTools(tools::Registry& tools, library::Library& lib);

}  // namespace ardun::app
