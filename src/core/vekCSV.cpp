#include "vekCSV.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/csv.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "vekDialog.h"
#include "vekFile.h"

using vek::detail::allocArray;
using vek::detail::CSVPtr;
using vek::detail::requireArg;
using vek::detail::requireCSV;

namespace {

using FilePtr = vek::detail::FilePtr;

FilePtr openForReading(const char *path, const char *function) {
    std::FILE *fp = vek::detail::openStream(path, "r");
    if (fp == nullptr) {
        vekError("Cannot open file %s", function, path);
    }
    return FilePtr(fp);
}

// Number of cells of a line: every separator ends one. A NUL separator never occurs in a line.
long countPieces(const char *line, std::size_t len, char separator) {
    if (separator == '\0') return 1;
    return 1 + static_cast<long>(std::count(line, line + len, separator));
}

// Calls f(text, length) for each cell of the line, in order; empty cells included.
template <typename F>
void forEachPiece(const char *line, std::size_t len, char separator, F &&f) {
    const char *end = line + len;
    const char *p = line;
    while (true) {
        const char *q =
            separator == '\0' ? nullptr : static_cast<const char *>(std::memchr(p, separator, end - p));
        if (q == nullptr) {
            f(p, static_cast<std::size_t>(end - p));
            return;
        }
        f(p, static_cast<std::size_t>(q - p));
        p = q + 1;
    }
}

// Length of a cell once its trailing line feeds, and then its trailing carriage returns, are gone.
std::size_t trimmedLength(const char *p, std::size_t n) {
    while (n > 0 && p[n - 1] == '\n') n--;
    while (n > 0 && p[n - 1] == '\r') n--;
    return n;
}

// "^[a-zA-Z]+.*$", byte-wise: a header name begins with an ASCII letter. Written out rather than
// left to regexec so that the answer does not depend on the host process's locale.
bool beginsWithLetter(const char *p, std::size_t n) {
    return n > 0 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "^[0-9]+(.[0-9]+)?$", byte-wise: digits, optionally followed by any one byte and more digits.
bool isPlainNumber(const char *p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && isDigit(p[i])) i++;
    if (i == 0) return false;
    if (i == n) return true;
    if (n - i < 2) return false;
    return std::all_of(p + i + 1, p + n, isDigit);
}

// The stream from its position to its end, in a new NUL-terminated buffer (released with free())
// of *len bytes plus the terminator. A regular file is read into a buffer of its size; other
// streams grow it geometrically with what arrives.
char *readRest(std::FILE *fp, std::size_t *len) {
    const long long left = vek::detail::bytesLeft(fp);
    std::size_t capacity = left >= 0 ? static_cast<std::size_t>(left) + 1 : std::size_t{1} << 16;
    vek::detail::Buffer<char> buf(allocArray<char>(capacity, "vekReadCSV"));
    std::size_t got = 0;
    while (true) {
        if (got + 1 == capacity) {
            // A file that grew since it was measured, or a stream of unknown length.
            void *p = std::realloc(buf.get(), capacity * 2);
            if (p == nullptr) vek::detail::fatal("vekReadCSV", "Cannot allocate memory space");
            buf.release();
            buf.reset(static_cast<char *>(p));
            capacity *= 2;
        }
        const std::size_t r = std::fread(buf.get() + got, 1, capacity - 1 - got, fp);
        got += r;
        if (r == 0) break;
    }
    if (std::ferror(fp)) vek::detail::fatal("vekGetLine", "Error with getline command");
    buf[got] = '\0';
    *len = got;
    return buf.release();
}

// A line of a text: [begin, end) without its line feed, cut at a NUL byte as a C string would be;
// `next` is where the following line begins.
struct Line {
    char *begin, *end, *next;
};

Line lineAt(char *p, char *textEnd) {
    char *nl = static_cast<char *>(std::memchr(p, '\n', static_cast<std::size_t>(textEnd - p)));
    char *stop = nl != nullptr ? nl : textEnd;
    char *nul = static_cast<char *>(std::memchr(p, '\0', static_cast<std::size_t>(stop - p)));
    return {p, nul != nullptr ? nul : stop, nl != nullptr ? nl + 1 : textEnd};
}

// Turns the line's cells into C strings where they lie, each cut at its trimmed length, and hands
// cells[c] the c-th of them.
void splitInPlace(const Line &line, char separator, char **cells) {
    long c = 0;
    forEachPiece(line.begin, static_cast<std::size_t>(line.end - line.begin), separator,
                 [&](const char *p, std::size_t n) {
                     char *cell = const_cast<char *>(p);
                     cell[trimmedLength(p, n)] = '\0';
                     cells[c++] = cell;
                 });
}

// The first line is a header when every cell of it begins with a letter and the second line, which
// must exist, has at least one plain number. Cells are trimmed of their line ends first, so that a
// CRLF file is judged as its LF twin is.
bool hasCSVHeader(char *text, char *end, char separator) {
    if (text == end) return false;
    const Line first = lineAt(text, end);
    bool all_names = true;
    forEachPiece(first.begin, static_cast<std::size_t>(first.end - first.begin), separator,
                 [&](const char *p, std::size_t n) { all_names = all_names && beginsWithLetter(p, trimmedLength(p, n)); });
    if (!all_names || first.next == end) return false;
    const Line second = lineAt(first.next, end);
    bool number = false;
    forEachPiece(second.begin, static_cast<std::size_t>(second.end - second.begin), separator,
                 [&](const char *p, std::size_t n) { number = number || isPlainNumber(p, trimmedLength(p, n)); });
    return number;
}

// Makes the cells of the first line the table's column names (copied into a block of their own)
// and moves the rest of the text to its start; *len is what remains.
void takeHeader(char *text, std::size_t *len, vekCSV *t, char separator) {
    const Line first = lineAt(text, text + *len);
    t->ncols = countPieces(first.begin, static_cast<std::size_t>(first.end - first.begin), separator);
    vek::detail::Buffer<char *> names(allocArray<char *>(static_cast<std::size_t>(t->ncols), "vekReadCSV"));
    splitInPlace(first, separator, names.get());
    vek::detail::setCSVHeader(
        t, [&names](long c) { return vek::detail::TextPiece{names[c], std::strlen(names[c])}; }, "vekReadCSV");
    const std::size_t skipped = static_cast<std::size_t>(first.next - text);
    std::memmove(text, first.next, *len - skipped + 1);
    *len -= skipped;
}

void writeLine(std::FILE *fp, char *const *cells, long ncols, char separator) {
    for (long c = 0; c < ncols; c++) {
        if (c > 0) std::fputc(separator, fp);
        std::fputs(cells[c], fp);
    }
    std::fputc('\n', fp);
}

void printLine(char *const *cells, long ncols) {
    for (long c = 0; c < ncols; c++) {
        std::printf(c > 0 ? ",%s" : "%s", cells[c]);
    }
    std::printf("\n");
}

// Copies the column names of src into dst, whose ncols is src's.
void copyHeader(vekCSV *dst, const vekCSV *src, const char *function) {
    vek::detail::setCSVHeader(
        dst, [src](long c) { return vek::detail::TextPiece{src->header[c], std::strlen(src->header[c])}; }, function);
}

// The cell of row r of two tables stacked one after the other (the second may be null).
const char *stackedCell(const vekCSV *a, const vekCSV *b, long r, long c) {
    return r < a->nrows ? a->data[r][c] : b->data[r - a->nrows][c];
}

// A table holding copies of the rows of a followed by those of b (null for none), every cell in
// the room copiedCellRoom gives its text.
vekCSV *stackRows(const vekCSV *a, const vekCSV *b, const char *function) {
    const long nrows = a->nrows + (b != nullptr ? b->nrows : 0), ncols = a->ncols;
    CSVPtr out(vek::detail::createCSVCells(
        nrows, ncols, [a, b](long r, long c) { return vek::detail::copiedCellRoom(stackedCell(a, b, r, c)); },
        function));
    vekCSV *t = out.get();
    const int nt = vek::detail::threadsFor(nrows * ncols);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long r = 0; r < nrows; r++) {
        for (long c = 0; c < ncols; c++) {
            const char *text = stackedCell(a, b, r, c);
            std::memcpy(t->data[r][c], text, std::strlen(text));
        }
    }
    if (a->header != nullptr) copyHeader(t, a, function);
    return out.release();
}

} // namespace

extern "C" {

vekCSV *vekCreateCSV(long nrows, long ncols) {
    // Weighed before anything is made: a table past the machine's memory would otherwise be sized
    // cell by cell first.
    const double rows = nrows > 0 ? static_cast<double>(nrows) : 0.0;
    const double cols = ncols > 0 ? static_cast<double>(ncols) : 0.0;
    const double cell = sizeof(char *) + vek::detail::kCSVCellSize;
    vek::detail::requireWithinMemory(rows * sizeof(char **) + rows * cols * cell, "The table", "vekCreateCSV");
    return vek::detail::createCSVCells(nrows, ncols, [](long, long) { return vek::detail::kCSVCellSize; },
                                       "vekCreateCSV");
}

void vekDestroyCSV(vekCSV **csv) {
    if (csv == nullptr || *csv == nullptr) return;
    vekCSV *t = *csv;
    // The blocks of the table's storage (core/detail/csv.hpp) begin at its first name, its first
    // row's pointers and its first cell.
    if (t->header != nullptr) {
        if (t->ncols > 0) std::free(t->header[0]);
        std::free(t->header);
    }
    if (t->data != nullptr) {
        if (t->nrows > 0 && t->data[0] != nullptr) {
            if (t->ncols > 0) std::free(t->data[0][0]);
            std::free(t->data[0]);
        }
        std::free(t->data);
    }
    std::free(t);
    *csv = nullptr;
}

vekCSV *vekReadCSV(const char *csv_pathname, char separator) {
    requireArg(csv_pathname, "Pathname", "vekReadCSV");
    if (!vekFileExists(csv_pathname)) {
        vekError("The CSV file pathname \"%s\" does not exists!", "vekReadCSV", csv_pathname);
    }
    // The file is read whole and split where it lies: the table costs its text once plus a pointer
    // per cell and per row, whatever the cells hold.
    FilePtr fp = openForReading(csv_pathname, "_vekHasCSVHeader");
    std::size_t len = 0;
    vek::detail::Buffer<char> text(readRest(fp.get(), &len));
    fp.reset();
    CSVPtr csv(allocArray<vekCSV>(1, "vekReadCSV"));
    vekCSV *t = csv.get();
    const bool header = hasCSVHeader(text.get(), text.get() + len, separator);
    if (header) takeHeader(text.get(), &len, t, separator);
    char *const end = text.get() + len;
    // First pass: the shape. A ragged line stops the read before anything is made for the rows.
    long nrows = 0;
    long ncols = header ? t->ncols : -1;
    for (char *p = text.get(); p < end;) {
        const Line line = lineAt(p, end);
        const long n = countPieces(line.begin, static_cast<std::size_t>(line.end - line.begin), separator);
        if (ncols < 0) {
            ncols = n;
        } else if (n != ncols) {
            vekError("Number of Columns is different in the lines: %d - %d", "_vekCountNumOfRowsAndColsFromCSVFile",
                     static_cast<int>(ncols), static_cast<int>(n));
        }
        nrows++;
        p = line.next;
    }
    t->ncols = std::max(ncols, 0L);
    t->data = allocArray<char **>(static_cast<std::size_t>(nrows), "vekReadCSV");
    if (nrows == 0) return csv.release();
    // Second pass: the cells. The first row's first cell begins the text, so the table frees the
    // text through data[0][0] (see core/detail/csv.hpp).
    std::size_t cells = 0;
    if (!vek::detail::byteCount(static_cast<std::size_t>(nrows), static_cast<std::size_t>(t->ncols), &cells)) {
        vek::detail::fatal("vekReadCSV", "Cannot allocate memory space");
    }
    char **pointers = allocArray<char *>(cells, "vekReadCSV");
    char *p = text.get();
    for (long r = 0; r < nrows; r++) {
        t->data[r] = pointers + r * t->ncols;
        const Line line = lineAt(p, end);
        splitInPlace(line, separator, t->data[r]);
        p = line.next;
    }
    t->nrows = nrows;
    text.release();
    return csv.release();
}

void vekWriteCSV(const vekCSV *csv, const char *filename, char separator) {
    if (csv != nullptr) requireCSV(csv, "vekWriteCSV");
    if (csv == nullptr) return;
    requireArg(filename, "Pathname", "vekWriteCSV");
    // Checked before the file is opened: a refused separator must not truncate an existing file.
    if (separator != ',' && separator != ';') {
        vekError("The CSV items may only be separated with ',' or ';'. Please prefer the former whenever possible.",
                 "vekWriteCSV");
    }
    vek::detail::OutputFile fp(filename);
    if (!fp) {
        vekError("Unable to open file %s for writing!: %s", "vekWriteCSV", filename,
                 vek::detail::systemReason(fp.error()));
    }
    if (csv->header != nullptr) {
        writeLine(fp.get(), csv->header, csv->ncols, separator);
    }
    for (long r = 0; r < csv->nrows; r++) {
        writeLine(fp.get(), csv->data[r], csv->ncols, separator);
    }
    // A full disk shows up at the latest when the buffer is flushed at commit.
    vek::detail::commitWritten(fp, true, filename, "vekWriteCSV");
}

void vekPrintCSV(const vekCSV *csv) {
    if (csv != nullptr) requireCSV(csv, "vekPrintCSV");
    if (csv == nullptr) return;
    std::printf("nrows: %lu, ncols: %lu\n", static_cast<unsigned long>(csv->nrows),
                static_cast<unsigned long>(csv->ncols));
    if (csv->header != nullptr) {
        printLine(csv->header, csv->ncols);
    }
    for (long r = 0; r < csv->nrows; r++) {
        printLine(csv->data[r], csv->ncols);
    }
    std::printf("\n");
}

vekCSV *vekCopyCSV(const vekCSV *csv) {
    if (csv != nullptr) requireCSV(csv, "vekCopyCSV");
    if (csv == nullptr) return nullptr;
    return stackRows(csv, nullptr, "vekCopyCSV");
}

vekCSV *vekMergeCSVs(const vekCSV *csv1, const vekCSV *csv2) {
    requireCSV(csv1, "vekMergeCSVs", "First CSV");
    requireCSV(csv2, "vekMergeCSVs", "Second CSV");
    if (csv1->ncols != csv2->ncols) {
        vekError("CSV files with different number of columns: %d != %d", "vekMergeCSVs",
                 static_cast<int>(csv1->ncols), static_cast<int>(csv2->ncols));
    }
    return stackRows(csv1, csv2, "vekMergeCSVs");
}

void vekSetCSVHeader(vekCSV *csv, const char *csv_header) {
    requireCSV(csv, "vekSetCSVHeader");
    requireArg(csv_header, "Header", "vekSetCSVHeader");
    const std::size_t len = std::strlen(csv_header);
    const long n = countPieces(csv_header, len, ',');
    if (n != csv->ncols) {
        vekError("Number of column names is != the number of column in CSV: %d != %d", "vekSetCSVHeader",
                 static_cast<int>(n), static_cast<int>(csv->ncols));
    }
    using vek::detail::TextPiece;
    vek::detail::Buffer<TextPiece> pieces(allocArray<TextPiece>(static_cast<std::size_t>(n), "vekSetCSVHeader"));
    long c = 0;
    forEachPiece(csv_header, len, ',', [&](const char *p, std::size_t k) { pieces[c++] = TextPiece{p, k}; });
    vek::detail::setCSVHeader(csv, [&pieces](long i) { return pieces[i]; }, "vekSetCSVHeader");
}

} // extern "C"
