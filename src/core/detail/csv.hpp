// Table building blocks shared by the CSV topic and the formats stored as CSV (boxes, file sets).
#pragma once

#include <cstring>

#include "core/detail/memory.hpp"
#include "vekCSV.h"

namespace vek::detail {

// Room of a cell made by vekCreateCSV: callers may write up to 4095 characters into it.
inline constexpr std::size_t kCSVCellSize = 4096;

// A table of nrows x ncols null cells, no header, for a caller that fills every cell itself.
inline vekCSV *createCSVWithoutCells(long nrows, long ncols, const char *function) {
    const std::size_t rows = nrows > 0 ? static_cast<std::size_t>(nrows) : 0;
    const std::size_t cols = ncols > 0 ? static_cast<std::size_t>(ncols) : 0;
    vekCSV *csv = allocArray<vekCSV>(1, function);
    csv->nrows = nrows;
    csv->ncols = ncols;
    csv->data = allocArray<char **>(rows, function);
    for (std::size_t r = 0; r < rows; r++) {
        csv->data[r] = allocArray<char *>(cols, function);
    }
    return csv;
}

// A writable cell holding text: the usual 4096-byte cell, or one of the text's own length when the
// text would not fit, so that no copy ever cuts a cell short.
inline char *copyIntoCell(const char *text, const char *function) {
    const std::size_t len = std::strlen(text);
    char *cell = allocArray<char>(len < kCSVCellSize ? kCSVCellSize : len + 1, function);
    std::memcpy(cell, text, len);
    return cell;
}

// Owns a table under construction and destroys it unless released, so that a fatal error observed
// through the test seam leaves nothing behind.
class CSVGuard {
  public:
    explicit CSVGuard(vekCSV *csv) noexcept : csv_(csv) {}
    ~CSVGuard() { vekDestroyCSV(&csv_); }
    CSVGuard(const CSVGuard &) = delete;
    CSVGuard &operator=(const CSVGuard &) = delete;
    vekCSV *get() const noexcept { return csv_; }
    vekCSV *release() noexcept {
        vekCSV *csv = csv_;
        csv_ = nullptr;
        return csv;
    }

  private:
    vekCSV *csv_;
};

} // namespace vek::detail
