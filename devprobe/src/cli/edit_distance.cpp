/*
 * Computes edit distance on ASCII-lowercased copies using the two-row dynamic-programming form.
 * prev holds the distances from a's first i-1 bytes to every prefix of b, and cur the row for i.
 * Comparison is per byte, so a multi-byte character costs one edit per differing byte. After the
 * last swap, prev holds the final row; an empty a yields b.size().
 */
#include "cli/edit_distance.hpp"

#include <algorithm>
#include <vector>

#include "platform/utf8.hpp"

namespace devprobe::cli {

int edit_distance(const std::string& a0, const std::string& b0) {
    const std::string a = platform::utf8::lower_ascii(a0), b = platform::utf8::lower_ascii(b0);
    std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

}  // namespace devprobe::cli
