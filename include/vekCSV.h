/* CSV tables: text cells in rows and columns with an optional header line.
 *
 * The file form has no quoting or escaping: one line per row, cells separated by one separator
 * character (a separator always ends a cell), every line ended by a newline, the header (when
 * present) first. Errors are fatal (vekError) and name the reporting function. */
#ifndef VEK_CSV_H
#define VEK_CSV_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* A table of nrows data rows (the header not counted) by ncols columns. Every string is owned by
 * the table: header[c] is the name of column c (header is null when the table has none), data[r][c]
 * the cell of row r and column c. */
typedef struct vekCSV {
    long nrows;
    long ncols;
    char **header;
    char ***data;
} vekCSV;

/* A new table of nrows x ncols cells without a header. Every cell is a zeroed buffer of
 * VEK_STR_DEFAULT_SIZE (4096) bytes that callers may write into (at most 4095 characters). A table
 * that would need more than the machine's memory is refused before anything is made. Released
 * with vekDestroyCSV. */
VEK_API vekCSV *vekCreateCSV(long nrows, long ncols);

/* Frees every cell, row and header name and the table, and sets *csv to null; a null csv or *csv is
 * ignored. */
VEK_API void vekDestroyCSV(vekCSV **csv);

/* Reads the file csv_pathname (a plain path) with cells separated by separator (any character).
 * The first line is a header when all its cells begin with an ASCII letter and at least one cell of
 * the second line is a number of the form "digits" or "digits, any one character, digits" (so "42",
 * "3.5" and "3a5" confirm a header while "-3" and "x" do not); a file of one line has no header.
 * Every line must split into as many cells as the first one. Trailing '\n' and then '\r'
 * characters are removed from every cell and name, so CRLF files read cleanly; lines may be of any
 * length and cells hold exactly their text. A new table released with vekDestroyCSV; an empty file
 * gives a table of no rows and no columns. Fatal when the file does not exist, cannot be opened or
 * read, or a line has a different number of cells. */
VEK_API vekCSV *vekReadCSV(const char *csv_pathname, char separator);

/* Writes csv to filename (created or replaced): the header names joined by separator and a
 * newline when the table has a header, then every row the same way. A null csv writes nothing and
 * creates no file. The separator must be ',' or ';', checked before the file is touched (another
 * one is fatal and leaves an existing file as it was). Fatal when the file cannot be opened ("Unable to open file %s
 * for writing!: %s") or not everything reaches it ("Cannot write file %s: %s"), with the system's
 * reason after the path. */
VEK_API void vekWriteCSV(const vekCSV *csv, const char *filename, char separator);

/* Prints "nrows: <n>, ncols: <n>", the header when present and every row, each with its cells
 * joined by ',' and followed by a newline, then one empty line, to standard output. A null csv
 * prints nothing. */
VEK_API void vekPrintCSV(const vekCSV *csv);

/* A deep copy of csv (null for null): same size, the header names copied when present, every cell
 * text copied into a 4096-byte cell, or into a cell of its own length when it is longer. Runs in
 * parallel over rows. Released with vekDestroyCSV. */
VEK_API vekCSV *vekCopyCSV(const vekCSV *csv);

/* A new table holding the rows of csv1 followed by those of csv2, which must have the same number of
 * columns. The header is a copy of csv1's (none when csv1 has none; csv2's is not used). Cells are
 * 4096-byte buffers, or of their text's own length when longer. Runs in parallel over rows.
 * Released with vekDestroyCSV. */
VEK_API vekCSV *vekMergeCSVs(const vekCSV *csv1, const vekCSV *csv2);

/* Splits csv_header at every ',' (whatever separator the file uses) and makes the pieces the column
 * names of csv, replacing any names it had. The number of pieces must equal csv->ncols. */
VEK_API void vekSetCSVHeader(vekCSV *csv, const char *csv_header);

VEK_END_DECLS

#endif
