// Summaries of measured samples and the printed table: one row per figure,
// the library's value, the plain client's value, their ratio and the goal.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qern_bench {

// The value below which the fraction `fraction` (0..1) of the samples lie
// (nearest rank); 0 for no samples.
double Percentile(std::vector<double> samples, double fraction);
double Median(const std::vector<double>& samples);
double Max(const std::vector<double>& samples);

// "12,345" style numbers and fixed decimals.
std::string Fixed(double dValue, int lDecimals);
std::string Grouped(double dValue);
// library / plain with three significant digits, "-" when the plain value
// is 0 or either is missing.
std::string RatioText(double dLibrary, double dPlain);

class Table {
 public:
  explicit Table(std::string title) : m_strTitle(std::move(title)) {}
  void AddRow(const std::string& figure, const std::string& library,
              const std::string& plain, const std::string& ratio,
              const std::string& goal);
  void AddNote(const std::string& note) { m_notes.push_back(note); }
  // A Markdown table, then the notes.
  void Print(std::FILE* pOut) const;

 private:
  std::string m_strTitle;
  std::vector<std::vector<std::string>> m_rows;
  std::vector<std::string> m_notes;
};

}  // namespace qern_bench
