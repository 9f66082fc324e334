# Fuzz targets, one line per file reader.
