/*
 * Exercises a doubly linked list of strings: insertion and removal at both ends, printing, copying
 * and conversion to a string array. A long random run is compared with a std::deque that receives
 * the same operations, while the other tests use small fixed lists. contents() reads a list
 * without changing it and checks its links on the way, and takeString() takes over and frees the
 * strings that the removal functions return. Lists, copies and arrays made by a test are destroyed
 * by that test.
 */
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "vek_test.hpp"
#include "vekSList.h"

namespace slists {

using vek::test::fatalOf;
using vek::test::stdoutOf;

namespace {

// Contents head to tail, checked against the tail-to-head walk and the node count.
std::vector<std::string> contents(const vekSList *SL) {
    // Walking from both ends catches a prev link or a tail left stale by an insertion or removal,
    // which a forward walk alone would miss.
    std::vector<std::string> forward, backward;
    for (const vekSListNode *node = SL->head; node != nullptr; node = node->next) forward.emplace_back(node->elem);
    for (const vekSListNode *node = SL->tail; node != nullptr; node = node->prev) backward.emplace_back(node->elem);
    EXPECT_EQ(std::vector<std::string>(backward.rbegin(), backward.rend()), forward) << "prev links disagree";
    EXPECT_EQ(SL->n, static_cast<long>(forward.size()));
    return forward;
}

// Removal hands ownership of the string to the caller, so it is freed here once copied. The null
// returned by an empty list becomes "<null>", which the model can use as an ordinary expected
// value.
std::string takeString(char *s) {
    if (s == nullptr) return "<null>";
    std::string out(s);
    std::free(s);
    return out;
}

} // namespace

TEST(SList, InsertRemoveAgainstDequeModel) {
    // The fixed seed makes a failing step repeat on the next run.
    std::mt19937 rng(1234);
    vekSList *SL = vekCreateSList();
    std::deque<std::string> model;
    for (int step = 0; step < 2000; step++) {
        // The step number makes every inserted string different, so a node taken from the wrong
        // place shows up.
        const std::string s = "s" + std::to_string(step);
        switch (rng() % 4) {
        case 0:
            vekInsertSListIntoHead(SL, s.c_str());
            model.push_front(s);
            break;
        case 1:
            vekInsertSListIntoTail(SL, s.c_str());
            model.push_back(s);
            break;
        case 2: {
            // The expected value is read before the pop, and only if there is one, since front()
            // and back() on an empty deque are undefined.
            const std::string expected = model.empty() ? "<null>" : model.front();
            if (!model.empty()) model.pop_front();
            ASSERT_EQ(takeString(vekRemoveSListHead(SL)), expected);
            break;
        }
        default: {
            const std::string expected = model.empty() ? "<null>" : model.back();
            if (!model.empty()) model.pop_back();
            ASSERT_EQ(takeString(vekRemoveSListTail(SL)), expected);
        }
        }
        // The full walk is costlier than a single operation, so it runs only at steps 0, 97, 194
        // and so on.
        if (step % 97 == 0) {
            ASSERT_EQ(contents(SL), std::vector<std::string>(model.begin(), model.end()));
        }
    }
    while (!model.empty()) {
        EXPECT_EQ(takeString(vekRemoveSListHead(SL)), model.front());
        model.pop_front();
    }
    // Removing the last node must clear both ends, or a later insertion would link to a freed
    // node.
    EXPECT_EQ(SL->head, nullptr);
    EXPECT_EQ(SL->tail, nullptr);
    EXPECT_EQ(vekRemoveSListTail(SL), nullptr);
    vekDestroySList(&SL);
    EXPECT_EQ(SL, nullptr);
    // Destroying sets the caller's pointer to null, so a second call has to do nothing, as does a
    // null address.
    vekDestroySList(&SL);
    vekDestroySList(nullptr);
}

TEST(SList, StoresOwnCopiesOfLongStrings) {
    std::string long600(600, 'q');
    // A different last character shows that the string arrives whole, not merely with a plausible
    // beginning.
    long600[599] = 'z';
    vekSList *SL = vekCreateSList();
    vekInsertSListIntoHead(SL, long600.c_str());
    char buf[] = "mutable";
    vekInsertSListIntoTail(SL, buf);
    buf[0] = 'X'; // the list keeps its own copy
    EXPECT_EQ(contents(SL), (std::vector<std::string>{long600, "mutable"}));
    vekDestroySList(&SL);
}

TEST(SList, NullListAndNullElementAreFatal) {
    const std::string nullList = "The String Linked List SL is NULL. Allocated it first";
    EXPECT_EQ(fatalOf([] { vekInsertSListIntoHead(nullptr, "a"); }), "vekInsertSListIntoHead: " + nullList);
    EXPECT_EQ(fatalOf([] { vekInsertSListIntoTail(nullptr, "a"); }), "vekInsertSListIntoTail: " + nullList);
    EXPECT_EQ(fatalOf([] { vekRemoveSListHead(nullptr); }), "vekRemoveSListHead: " + nullList);
    EXPECT_EQ(fatalOf([] { vekRemoveSListTail(nullptr); }), "vekRemoveSListTail: " + nullList);
    vekSList *SL = vekCreateSList();
    EXPECT_EQ(fatalOf([&] { vekInsertSListIntoTail(SL, nullptr); }),
              "vekInsertSListIntoTail: The Element to be Inserted is NULL");
    EXPECT_EQ(fatalOf([&] { vekInsertSListIntoHead(SL, nullptr); }),
              "vekInsertSListIntoHead: The Element to be Inserted is NULL");
    // Refused insertions must not be counted.
    EXPECT_EQ(SL->n, 0);
    vekDestroySList(&SL);
    EXPECT_EXIT(vekRemoveSListHead(nullptr), ::testing::ExitedWithCode(255),
                "Error in vekRemoveSListHead: \nThe String Linked List SL is NULL");
}

TEST(SList, PrintForms) {
    vekSList *SL = vekCreateSList();
    // The forward form frames the elements with dashes even when there are none; the reversed form
    // has no frame and ends with an empty line.
    EXPECT_EQ(stdoutOf([&] { vekPrintSList(SL); }), "Number of nodes: 0\n---\n---\n");
    EXPECT_EQ(stdoutOf([&] { vekPrintReversedSList(SL); }), "Number of nodes: 0\n\n");
    vekInsertSListIntoTail(SL, "a");
    vekInsertSListIntoTail(SL, "b c");
    EXPECT_EQ(stdoutOf([&] { vekPrintSList(SL); }), "Number of nodes: 2\n---\na\nb c\n---\n");
    EXPECT_EQ(stdoutOf([&] { vekPrintReversedSList(SL); }), "Number of nodes: 2\nb c\na\n\n");
    EXPECT_EQ(stdoutOf([] { vekPrintSList(nullptr); }), "");
    EXPECT_EQ(stdoutOf([] { vekPrintReversedSList(nullptr); }), "");
    vekDestroySList(&SL);
}

TEST(SList, CopyIsDeepAndKeepsOrder) {
    vekSList *SL = vekCreateSList();
    for (const char *s : {"x", "", "yz"}) vekInsertSListIntoTail(SL, s);
    vekSList *copy = vekCopySList(SL);
    // Changes a character and the length of the source; the copy would show either one if it
    // shared strings or nodes.
    SL->head->elem[0] = 'X';
    std::free(vekRemoveSListTail(SL));
    EXPECT_EQ(contents(copy), (std::vector<std::string>{"x", "", "yz"}));
    EXPECT_EQ(vekCopySList(nullptr), nullptr);
    vekDestroySList(&SL);
    vekDestroySList(&copy);
}

TEST(SList, ToStrArrayCopiesInOrderWithoutCutting) {
    const std::string huge(5000, 'h');
    vekSList *SL = vekCreateSList();
    for (const std::string &s : {std::string("first"), huge, std::string("")}) vekInsertSListIntoTail(SL, s.c_str());
    vekStrArray *arr = vekSListToStrArray(SL);
    // Stops the test unless there are three entries, since val[0] to val[2] are read next.
    ASSERT_EQ(arr->n, 3);
    EXPECT_STREQ(arr->val[0], "first");
    EXPECT_EQ(std::string(arr->val[1]), huge);
    EXPECT_STREQ(arr->val[2], "");
    // Short strings sit in the array's own 2048-byte buffers, which can take 2047 characters.
    std::memset(arr->val[2], 'e', VEK_STR_ARRAY_ELEM_SIZE - 1);
    // Only 2047 of the 2048 bytes were overwritten, so strlen stops correctly only if the last
    // byte was already zero.
    EXPECT_EQ(std::strlen(arr->val[2]), static_cast<size_t>(VEK_STR_ARRAY_ELEM_SIZE - 1));
    EXPECT_STREQ(SL->tail->elem, "") << "the list is not changed";
    vekDestroyStrArray(&arr);

    vekSList *empty = vekCreateSList();
    // An empty list gives a real array of length 0, which still has to be destroyed.
    arr = vekSListToStrArray(empty);
    EXPECT_EQ(arr->n, 0);
    vekDestroyStrArray(&arr);
    vekDestroySList(&empty);
    vekDestroySList(&SL);
}

} // namespace slists
