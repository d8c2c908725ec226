#pragma once
// A row of a Markdown table in the README, so that a test compares what the
// README promises with the product: the cells of the first line that starts
// with `rowStart`, without the code marks around them. Empty when the README
// (BRIX_SOURCE_DIR/README.md) has no such line.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace brix::testkit {

inline std::vector<std::string> readmeRow(const std::string& rowStart) {
  const char* source = std::getenv("BRIX_SOURCE_DIR");
  std::ifstream in(std::string(source != nullptr ? source : ".") + "/README.md");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(rowStart, 0) != 0) continue;
    std::vector<std::string> cells;
    std::size_t at = 1;  // after the leading '|'
    for (std::size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
      std::string cell = line.substr(at, bar - at);
      while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') cell = cell.substr(1, cell.size() - 2);
      cells.push_back(cell);
    }
    return cells;
  }
  return {};
}

}  // namespace brix::testkit
