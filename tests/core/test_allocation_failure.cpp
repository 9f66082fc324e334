// Every allocation that cannot be made ends in the library's error: exit status 255 and "Cannot
// allocate memory space" on standard error under the allocator, the helper or the entry that
// asked, never an exception (which would end the process in an abort, or leave an OpenMP region).
// The standard containers and strings of library code ask operator new, whose failure the
// library's handler reports under "operator new", on the calling thread and in OpenMP workers.
//
// Each case runs in a death-test child whose large allocations cannot succeed: an address-space
// limit of 512 MiB above what the child holds, or, under AddressSanitizer (whose reservations the
// limit would starve), its largest allocation set to 512 MiB with null returned beyond it. The
// sanitizer's own operator new reports and aborts instead of calling a handler, so there the
// containers' cases call, after the entry has run, the handler that operator new would call.
#include <omp.h>
#include <sys/resource.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vekAdjacency.h"
#include "vekAnomalyDetection.h"
#include "vekDataSet.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "sanitizer.hpp"
#include "vekMemory.h"
#include "vek_test.hpp"

namespace allocation_failure {

namespace {

constexpr bool kSanitized = vek::test::kAddressSanitizer;

constexpr long kHeadroom = 512L << 20;

// The child's address space from now on: what it holds plus kHeadroom.
void limitAddressSpace() {
    long kib = -1;
    if (std::FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::sscanf(line, "VmSize: %ld kB", &kib) == 1) break;
        }
        std::fclose(f);
    }
    if (kib < 0) std::abort();
    const rlim_t limit = static_cast<rlim_t>(kib) * 1024 + kHeadroom;
    const struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) std::abort();
}

// A label image of one voxel holding `label`, and a map of the same domain.
vekImage *oneVoxel(int value) {
    vekImage *img = vekCreateImage(1, 1, 1);
    img->val[0] = value;
    return img;
}

struct Case {
    const char *name;
    std::function<void()> fail; // the call whose allocation cannot be made
    const char *function;       // the name the error is reported under
    // For operator new's cases under the sanitizer: a call of the same code that succeeds, after
    // which the handler is in place.
    std::function<void()> succeed;
};

void removeSupervoxels(int label) {
    vekImage *svoxels = oneVoxel(label), *error = oneVoxel(1);
    vekImage *out = vekRemoveSVoxelsByVolAndMeanRegError(svoxels, error, 1, 0.0f);
    vekDestroyImage(&out);
    vekDestroyImage(&error);
    vekDestroyImage(&svoxels);
}

// A container that grows in one OpenMP worker, as the workers of library code allocate their own,
// after a library call (which puts the handler in place).
void growInAWorker(std::size_t bytes) {
    vekImage *img = vekCreateImage(1, 1, 1);
    vekDestroyImage(&img);
#pragma omp parallel num_threads(2)
    {
        if (omp_get_thread_num() == omp_get_num_threads() - 1) {
            if (kSanitized) {
                std::get_new_handler()();
            } else {
                std::vector<char> scratch;
                scratch.resize(bytes);
                std::printf("%d\n", scratch[bytes / 2]);
            }
        }
    }
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const std::vector<Case> kCases = {
    {"typed allocator", [] { std::free(vekAllocFloatArray(std::size_t{1} << 30)); }, "vekAllocFloatArray", nullptr},
    {"matrix",
     [] {
         vekMatrix *M = vekCreateMatrix(40000, 40000);
         vekDestroyMatrix(&M);
     },
     "vekCreateMatrix", nullptr},
    {"image",
     [] {
         vekImage *img = vekCreateImage(40000, 40000, 1);
         vekDestroyImage(&img);
     },
     "vekCreateImage", nullptr},
    {"multiband image",
     [] {
         vekMImage *img = vekCreateMImage(8000, 8000, 1, 32);
         vekDestroyMImage(&img);
     },
     "vekCreateMatrix", nullptr}, // the helper that makes its values
    {"data set",
     [] {
         vekDataSet *Z = vekCreateDataSet(1 << 20, 2048);
         vekDestroyDataSet(&Z);
     },
     "vekCreateDataSet", nullptr},
    {"relation",
     [] {
         vekAdjRel *A = vekCreateAdjRel(1 << 29);
         vekDestroyAdjRel(&A);
     },
     "vekCreateAdjRel", nullptr},
    // Sums per label, in a standard container of the largest label's size (16 GiB here).
    {"container of an entry", [] { removeSupervoxels(2147483646); }, "operator new", [] { removeSupervoxels(2); }},
    {"container in an OpenMP worker", [] { growInAWorker(std::size_t{1} << 36); }, "operator new",
     [] { growInAWorker(0); }},
};

// The death-test children of a case run anew with the parent's environment (the threadsafe
// style), set here for them and restored afterwards.
class AllocationFailure : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        // The child's sanitizer serves no allocation above kHeadroom (null instead, as the tests'
        // options ask for).
        if (kSanitized) {
            const char *options = std::getenv("ASAN_OPTIONS");
            const std::string all = std::string(options != nullptr ? options : "") +
                                    (options != nullptr && options[0] != '\0' ? ":" : "") +
                                    "allocator_may_return_null=1:max_allocation_size_mb=" +
                                    std::to_string(kHeadroom >> 20);
            setenv("ASAN_OPTIONS", all.c_str(), 1);
        }
    }

  private:
    vek::test::EnvGuard asan_{"ASAN_OPTIONS"};
};

TEST_P(AllocationFailure, EndsInTheLibrarysErrorUnderTheNameThatAsked) {
    const Case &c = GetParam();
    const std::string expected = std::string("Error in ") + c.function + ": \nCannot allocate memory space";
    EXPECT_EXIT(
        {
            if (kSanitized && c.succeed) {
                c.succeed();
                std::new_handler handler = std::get_new_handler();
                if (handler == nullptr) std::exit(3); // the entry left operator new to throw
                handler();
            } else {
                if (!kSanitized) limitAddressSpace();
                c.fail();
            }
            std::exit(4); // the allocation was made after all
        },
        ::testing::ExitedWithCode(255), expected)
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocationFailure, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string name = info.param.name;
    for (char &ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

// The handler is installed only where the process has none: a program that sets its own keeps it.
TEST(AllocationFailureHandler, AProgramsOwnHandlerIsKept) {
    EXPECT_EXIT(
        {
            std::set_new_handler(nullptr);
            const std::new_handler own = [] { std::exit(7); };
            std::set_new_handler(own);
            vekImage *img = vekCreateImage(1, 1, 1);
            vekDestroyImage(&img);
            std::exit(std::get_new_handler() == own ? 9 : 10);
        },
        ::testing::ExitedWithCode(9), "");
}

} // namespace

} // namespace allocation_failure
