// Host summary behind vekPlatformInfo, with the processor-information file as a parameter.
#pragma once

#include <cstddef>

namespace vek::detail {

// Copies the value of the first "model name" line of a file laid out as /proc/cpuinfo into
// name (at most size - 1 characters, leading blanks and the line end removed). False when the
// file cannot be read or has no such line.
bool readCpuModelName(const char *cpuinfo_path, char *name, std::size_t size);

// Prints the summary line of vekPlatformInfo, taking the processor model from cpuinfo_path.
void printPlatformInfo(const char *cpuinfo_path);

} // namespace vek::detail
