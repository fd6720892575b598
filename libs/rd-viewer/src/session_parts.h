// Pieces the session's source files share.
#pragma once

#include <vector>

#include "rd_core/file_transfer.h"
#include "rd_proto/rd.h"
#include "rd_viewer/viewer.h"

namespace pemvo::rd_viewer {

// Appends a transfer step's results: every message for the host first, each
// as one frame, then every file event for the page.
void append_file_output(ViewerSession& s, Outputs& out, rd_core::ft::Output step);

// The host's displays as the page sees them, in the host's order.
std::vector<DisplaySummary> display_summaries(const std::vector<rd_proto::DisplayInfo>& displays);

}  // namespace pemvo::rd_viewer
