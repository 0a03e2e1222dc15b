/*
 * Reduces measured samples to single figures, turns them into text and prints them as a Markdown
 * table. Table takes finished strings, so rounding and the "-" for an unusable ratio are settled
 * before a row is added; rows and notes print in the order they were added.
 */
#include "figures.h"

#include <algorithm>
#include <cmath>

namespace qern_bench {

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Ranks count from 1: 10 samples at 0.95 give ceil(9.5) = 10, the largest. The clamp below lifts
  // rank 0, from a fraction of 0, to 1.
  size_t rank = static_cast<size_t>(std::ceil(fraction * samples.size()));
  rank = std::min(std::max<size_t>(rank, 1), samples.size());
  return samples[rank - 1];
}

// With an even count this is the lower middle sample, not a mean: of four, the second.
double Median(const std::vector<double>& samples) {
  return Percentile(samples, 0.5);
}

double Max(const std::vector<double>& samples) {
  return samples.empty() ? 0
                         : *std::max_element(samples.begin(), samples.end());
}

std::string Fixed(double dValue, int lDecimals) {
  char szText[64];
  std::snprintf(szText, sizeof szText, "%.*f", lDecimals, dValue);
  return szText;
}

std::string Grouped(double dValue) {
  std::string digits = Fixed(std::fabs(dValue), 0);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: "12345" gets it at i = 2, giving
    // "12,345".
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return dValue < 0 ? "-" + text : text;
}

std::string RatioText(double dLibrary, double dPlain) {
  // The negated comparisons also catch NaN, which fails both.
  if (!(dPlain > 0) || !(dLibrary >= 0)) return "-";
  char szText[64];
  std::snprintf(szText, sizeof szText, "%.3g", dLibrary / dPlain);
  return szText;
}

void Table::AddRow(const std::string& figure, const std::string& library,
                   const std::string& plain, const std::string& ratio,
                   const std::string& goal) {
  m_rows.push_back({figure, library, plain, ratio, goal});
}

void Table::Print(std::FILE* pOut) const {
  std::fprintf(pOut, "\n%s\n\n", m_strTitle.c_str());
  std::fprintf(pOut,
               "| figure | library | plain client | library / plain | goal "
               "|\n|---|---|---|---|---|\n");
  for (const auto& row : m_rows) {
    std::fprintf(pOut, "| %s | %s | %s | %s | %s |\n", row[0].c_str(),
                 row[1].c_str(), row[2].c_str(), row[3].c_str(),
                 row[4].c_str());
  }
  std::fputc('\n', pOut);
  for (const std::string& note : m_notes) {
    std::fprintf(pOut, "- %s\n", note.c_str());
  }
  std::fflush(pOut);
}

}  // namespace qern_bench
