#pragma once
// What the signing confirmation keeps between dialogs, for its tests.
namespace brix::support {

struct SignConfirmMemory {
  int widths[6];
  int sortColumn;
  int sortAscending;
  bool html;
  bool hasText;
};

SignConfirmMemory signConfirmMemory();
// Back to the state of a fresh process.
void resetSignConfirmMemory();

}  // namespace brix::support
