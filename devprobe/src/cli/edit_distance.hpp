#pragma once
#include <string>

namespace devprobe::cli {

// Levenshtein distance, ignoring ASCII letter case (used for "Did you mean this?").
int edit_distance(const std::string& a, const std::string& b);

}  // namespace devprobe::cli
