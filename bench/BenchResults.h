#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Norvane::Bench
{

// What the benchmarks share: sizes from the command line, medians, and the result rows that
// scripts/bench collects into one table and one plot.
class BenchResults
{
public:
    // Bytes of a size text with an optional K, M or G suffix; throws std::invalid_argument.
    static std::int64_t ParseSize(const std::string& text)
    {
        std::size_t used = 0;
        const double number = std::stod(text, &used);
        std::int64_t factor = 1;
        if (used < text.size())
        {
            switch (text[used])
            {
                case 'k':
                case 'K':
                    factor = 1024;
                    break;
                case 'm':
                case 'M':
                    factor = 1024 * 1024;
                    break;
                case 'g':
                case 'G':
                    factor = 1024 * 1024 * 1024;
                    break;
                default:
                    throw std::invalid_argument("bad size suffix");
            }
        }
        return static_cast<std::int64_t>(number * static_cast<double>(factor));
    }

    // Median of the values (the mean of the middle two for an even count); 0 for none.
    static double Median(std::vector<double> values)
    {
        if (values.empty())
        {
            return 0.0;
        }
        std::sort(values.begin(), values.end());
        const std::size_t middle = values.size() / 2;
        return values.size() % 2 == 1 ? values[middle]
                                      : (values[middle - 1] + values[middle]) / 2.0;
    }

    // Appends one comparison to the tab-separated file named by the environment variable
    // UPDATER_BENCH_RESULTS, when it is set: label, our figure, the reference's figure, the
    // compared figure (a ratio or a difference), the goal as text and whether it is met.
    static void Record(const std::string& label, const std::string& ours,
                       const std::string& reference, double figure, const std::string& goal,
                       bool met)
    {
        const char* file = std::getenv("UPDATER_BENCH_RESULTS");
        if (file == nullptr || *file == '\0')
        {
            return;
        }
        std::ofstream out(file, std::ios::app);
        out << label << '\t' << ours << '\t' << reference << '\t' << figure << '\t' << goal << '\t'
            << (met ? "yes" : "no") << '\n';
    }
};

}  // namespace Norvane::Bench
