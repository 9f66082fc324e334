// Table building blocks shared by the CSV topic and the formats stored as CSV (boxes, file sets).
//
// Storage of every table: the cell texts live in one block that begins at the first cell
// (data[0][0]), the cell pointers of all rows in one array (data[0]; row r is data[0] + r * ncols),
// and the column names in one block that begins at header[0]. A table read from a file therefore
// costs its text once plus a pointer per cell and per row, not an allocation per cell. Cells are
// rewritten in place, never freed or replaced one by one; vekDestroyCSV frees the blocks.
#pragma once

#include <algorithm>
#include <cstring>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/rawio.hpp"
#include "vekCSV.h"

namespace vek::detail {

// Room of a cell made by vekCreateCSV: callers may write up to 4095 characters into it.
inline constexpr std::size_t kCSVCellSize = 4096;

// The room a copied cell gets: the usual 4096 bytes, or the text's own length when it would not
// fit, so that no copy ever cuts a cell short.
inline std::size_t copiedCellRoom(const char *text) { return std::max(kCSVCellSize, std::strlen(text) + 1); }

// A table of nrows x ncols zero-filled cells without a header, cell (r, c) having room(r, c) bytes.
template <typename Room>
vekCSV *createCSVCells(long nrows, long ncols, Room room, const char *function) {
    const std::size_t rows = nrows > 0 ? static_cast<std::size_t>(nrows) : 0;
    const std::size_t cols = ncols > 0 ? static_cast<std::size_t>(ncols) : 0;
    std::size_t cells = 0;
    if (!byteCount(rows, cols, &cells)) fatal(function, "Cannot allocate memory space");
    std::size_t total = 0;
    for (std::size_t r = 0; r < rows; r++) {
        for (std::size_t c = 0; c < cols; c++) {
            const std::size_t n = room(static_cast<long>(r), static_cast<long>(c));
            if (total > static_cast<std::size_t>(-1) - n) fatal(function, "Cannot allocate memory space");
            total += n;
        }
    }
    vekCSV *csv = allocArray<vekCSV>(1, function);
    csv->nrows = nrows;
    csv->ncols = ncols;
    csv->data = allocArray<char **>(rows, function);
    if (rows == 0) return csv;
    // From here on vekDestroyCSV finds whatever has been made through data[0].
    char **pointers = allocArray<char *>(cells, function);
    for (std::size_t r = 0; r < rows; r++) csv->data[r] = pointers + r * cols;
    if (cells == 0) return csv;
    char *text = static_cast<char *>(allocZeroed(total, 1, function));
    for (std::size_t r = 0, at = 0; r < rows; r++) {
        for (std::size_t c = 0; c < cols; c++) {
            csv->data[r][c] = text + at;
            at += room(static_cast<long>(r), static_cast<long>(c));
        }
    }
    return csv;
}

// A text and its length.
struct TextPiece {
    const char *text;
    std::size_t length;
};

// Makes name(c) (a TextPiece) the names of the table's ncols columns, in one new block;
// the names it had are released.
template <typename Name>
void setCSVHeader(vekCSV *csv, Name name, const char *function) {
    const std::size_t cols = csv->ncols > 0 ? static_cast<std::size_t>(csv->ncols) : 0;
    if (cols == 0) {
        if (csv->header == nullptr) csv->header = allocArray<char *>(0, function);
        return;
    }
    std::size_t total = 0;
    for (std::size_t c = 0; c < cols; c++) total += name(static_cast<long>(c)).length + 1;
    if (csv->header == nullptr) csv->header = allocArray<char *>(cols, function);
    char *text = static_cast<char *>(allocZeroed(total, 1, function));
    std::free(csv->header[0]);  // the former names' block; null for a new header
    for (std::size_t c = 0, at = 0; c < cols; c++) {
        const auto [p, n] = name(static_cast<long>(c));
        std::memcpy(text + at, p, n);
        csv->header[c] = text + at;
        at += n + 1;
    }
}

// Owns a table under construction and destroys it unless released, so that a fatal error observed
// through the test seam leaves nothing behind.
using CSVPtr = Owned<vekCSV, vekDestroyCSV>;

} // namespace vek::detail
