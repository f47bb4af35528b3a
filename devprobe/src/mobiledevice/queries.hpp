#pragma once
// Readers of a phone's named lockdown domains and diagnostics: the line scanners that turn the
// programs' printed output into values, each with its own number rules (no general property-list
// parser: the two XML scanners read exactly the one-element-per-line layout the programs print).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "mobiledevice/mobiledevice.hpp"

namespace devprobe::mobiledevice {

// Trim; optional leading '-'; decimal digits up to the first other character, accumulated in 64-bit
// two's-complement arithmetic (wrapping beyond the range). No digits → 0.
std::int64_t parseSize(std::string_view text);

// No trimming. Optional leading '-'; digits before the first '.' build the whole part, each digit after
// it adds digit / 10^k (10^k a running product); a second '.' or any other character ends the walk.
double parseFloat64(std::string_view text);

// A boolean unchanged; a text lower-cased and trimmed: 1/on/yes/true, 0/no/off/false; else an error of
// category 3.
std::expected<bool, Error> parseBool(const DynValue& v);

// `ideviceinfo -q` output: per line, trimmed; empty lines and lines without ':' skipped; split at the
// first ':' with key and value trimmed; later duplicates win.
std::map<std::string, std::string> parse_domain_output(std::string_view out);

// Typed battery-domain map from its text map.
DynMap battery_domain_values(const std::map<std::string, std::string>& domain);
// Typed disk-usage map from its text map.
DynMap disk_usage_values(const std::map<std::string, std::string>& domain);

// Flat map of the registry entry's XML output (tags tested at the start of each trimmed line;
// integers and reals read by formatted scanning).
DiagnosticQueryResult parsePlistIORegistry(std::string_view out);

// Flat map of the dictionary that follows the GasGauge key (tags searched anywhere in a line; integers
// by digit accumulation, reals by parseFloat64).
DynMap parsePlistGasGauge(std::string_view out);

}  // namespace devprobe::mobiledevice
