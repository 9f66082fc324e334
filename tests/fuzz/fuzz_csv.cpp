// CSV reader: any byte string either reads as a rectangular table or is refused with an error.
// The reader splits the file where it lies; a plain model that reads line by line, as a C program
// with getline would, must agree with it on the table or on the refusal. A table that reads must
// survive writing and reading back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "vekCSV.h"

namespace {

using Cells = std::vector<std::string>;

bool sameStrings(char *const *a, char *const *b, long n) {
    for (long i = 0; i < n; i++) {
        if (std::strcmp(a[i], b[i]) != 0) return false;
    }
    return true;
}

bool sameTable(const vekCSV *a, const vekCSV *b) {
    if (a->nrows != b->nrows || a->ncols != b->ncols) return false;
    if ((a->header == nullptr) != (b->header == nullptr)) return false;
    if (a->header != nullptr && !sameStrings(a->header, b->header, a->ncols)) return false;
    for (long r = 0; r < a->nrows; r++) {
        if (!sameStrings(a->data[r], b->data[r], a->ncols)) return false;
    }
    return true;
}

// The model: lines end at a line feed (a last line may lack it) and, as C strings, at a NUL byte;
// cells end at every separator and lose trailing line feeds, then carriage returns.
std::vector<Cells> modelLines(const std::string &text, char separator) {
    std::vector<Cells> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        line = line.substr(0, std::strlen(line.c_str()));
        Cells cells;
        std::size_t from = 0;
        while (true) {
            const std::size_t sep = line.find(separator, from);
            std::string cell = line.substr(from, sep == std::string::npos ? std::string::npos : sep - from);
            while (!cell.empty() && cell.back() == '\n') cell.pop_back();
            while (!cell.empty() && cell.back() == '\r') cell.pop_back();
            cells.push_back(cell);
            if (sep == std::string::npos) break;
            from = sep + 1;
        }
        lines.push_back(cells);
        at = nl + 1;
    }
    return lines;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "digits" or "digits, any one character, digits".
bool plainNumber(const std::string &s) {
    std::size_t i = 0;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == 0) return false;
    if (i == s.size()) return true;
    if (s.size() - i < 2) return false;
    for (std::size_t k = i + 1; k < s.size(); k++) {
        if (!isDigit(s[k])) return false;
    }
    return true;
}

bool modelHeader(const std::vector<Cells> &lines) {
    if (lines.size() < 2) return false;
    for (const std::string &name : lines[0]) {
        if (name.empty() || !isLetter(name[0])) return false;
    }
    for (const std::string &cell : lines[1]) {
        if (plainNumber(cell)) return true;
    }
    return false;
}

bool modelRagged(const std::vector<Cells> &lines) {
    for (const Cells &line : lines) {
        if (line.size() != lines[0].size()) return true;
    }
    return false;
}

bool matchesModel(const vekCSV *csv, const std::vector<Cells> &lines) {
    const bool header = modelHeader(lines);
    const std::size_t first = header ? 1 : 0;
    const long ncols = lines.empty() ? 0 : static_cast<long>(lines[0].size());
    if (csv->ncols != ncols || csv->nrows != static_cast<long>(lines.size() - first)) return false;
    if ((csv->header != nullptr) != header) return false;
    for (long c = 0; header && c < ncols; c++) {
        if (lines[0][c] != csv->header[c]) return false;
    }
    for (long r = 0; r < csv->nrows; r++) {
        for (long c = 0; c < ncols; c++) {
            if (lines[first + r][c] != csv->data[r][c]) return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the separator, the rest is the file.
    const char separator = (data[0] & 1) ? ';' : ',';
    vek::fuzz::TempInput input(data + 1, size - 1, ".csv");
    const std::vector<Cells> lines = modelLines(std::string(reinterpret_cast<const char *>(data + 1), size - 1), separator);
    bool read = false;
    vek::fuzz::guarded([&] {
        vekCSV *csv = vekReadCSV(input.path(), separator);
        read = true;
        if (!matchesModel(csv, lines)) std::abort();
        const std::string copy = std::string(input.path()) + ".out.csv";
        vekWriteCSV(csv, copy.c_str(), separator);
        vekCSV *back = vekReadCSV(copy.c_str(), separator);
        std::remove(copy.c_str());
        if (!sameTable(csv, back)) std::abort();
        vekDestroyCSV(&back);
        vekDestroyCSV(&csv);
    });
    // The only refusal of an existing, readable file is a ragged one.
    if (read == modelRagged(lines)) std::abort();
    return 0;
}
