// The timeline page of one run: a single self-contained HTML file (no network, no external
// scripts, styles or fonts; it opens from disk) drawn from the report and the run's trace. Lanes
// for the host's frames, the connector's frames, standard error and the launcher; attempt ends
// and restarts; pings with their pongs; receipts; the frame that broke a rule; the deadline of a
// phase that timed out. A click on a frame shows its JSON.
//
// Everything the connector sent is data, never markup: it travels in a JSON block that cannot
// close its script element, is put on the page with textContent only, and a Content-Security-
// Policy allows nothing but the page's own script and style (by hash). Texts are redacted as the
// report's are.
#pragma once

#include <optional>
#include <string>

#include "explain.h"

namespace vorhal::explain {

// Frames kept exactly at each end of an attempt; the routine ones between (observations and
// their receipts) are drawn as groups, every failure and its neighbourhood exactly.
inline constexpr std::size_t kPageEdgeFrames = 150;
inline constexpr std::size_t kPageGroupFrames = 2000;
inline constexpr std::size_t kPageFrameBytes = 4096;

std::string render_page(const Explanation& explanation);

// Writes the page to `path` (its folder must exist); the error text when it cannot.
std::optional<std::string> write_page(const Explanation& explanation, const std::string& path);

}  // namespace vorhal::explain
