// The kNN-graph file: round trips of trained and untrained graphs, a graph read back classifies and
// trains as the original, and crafted members are refused naming the field.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "classification/classification_helpers.hpp"
#include "classification/detail/knnfile.hpp"
#include "vekClustering.h"
#include "vekDir.h"
#include "vekFile.h"
#include "vek_test.hpp"

namespace knn_graph_file {

namespace {

using vek::test::DataSet;
using vek::test::fatalOf;

using vek::test::Knn;

// A read graph with the data set it brought along.
struct ReadGraph {
    // The graph and its data set are held separately because destroying a graph leaves its data
    // set alive. Members are destroyed in reverse order, so Z goes before g.
    Knn g;
    DataSet Z;
};
// Passes the path as an argument to "%s", so a percent sign in it is not taken as a format
// directive. The reader hands back the data set through g->Z, and the wrapper made here takes it
// over.
ReadGraph readBack(const std::string &path) {
    vekKnnGraph *g = vekReadKnnGraph("%s", path.c_str());
    DataSet Z(g->Z);
    return {Knn(g), std::move(Z)};
}

class TempArea {
  public:
    TempArea() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/vek-knnfile-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    // Runs on scope exit, so the directory is also removed when an ASSERT returns early from a
    // test.
    ~TempArea() { vekRemoveDir(path_.c_str()); }
    // Plain concatenation: an empty name gives the directory itself with a trailing slash, which
    // member() uses as its unzip target.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Builds 36 one-feature samples in three groups starting at 0, 10 and 20. As 7 and 12 share no
// factor, (i * 7) % 12 visits 0 to 11 once each in scrambled order (0, 7, 2, 9, ...), so a group
// spans 4.07 and the gap to the next is 5.93.
DataSet blobs() {
    std::vector<float> x;
    for (int c = 0; c < 3; c++) {
        for (int i = 0; i < 12; i++) x.push_back(10.0f * c + 0.37f * static_cast<float>((i * 7) % 12));
    }
    return vek::test::line(x, std::vector<int>(x.size(), 1));
}

// Keeps the list order, so comparing two results also compares the order of the arcs.
std::vector<std::pair<int, float>> arcs(const vekKnnNode &v) {
    std::vector<std::pair<int, float>> out;
    for (const vekAdjSet *a = v.adj; a != nullptr; a = a->next) out.emplace_back(a->node, a->arcw);
    return out;
}

// Floats are compared exactly, so the file must lose no precision on these graphs. The sizes use
// ASSERT because they bound the loops below; a failure there leaves only this helper, and the
// calling test carries on.
void expectSameGraph(const vekKnnGraph *a, const vekKnnGraph *b) {
    ASSERT_EQ(a->nnodes, b->nnodes);
    EXPECT_EQ(a->k, b->k);
    ASSERT_EQ(a->kmax, b->kmax);
    // The bound is inclusive: maxarcw has kmax + 1 entries, index 0 among them.
    for (int i = 0; i <= a->kmax; i++) EXPECT_EQ(a->maxarcw[i], b->maxarcw[i]) << i;
    for (int i = 0; i < a->nnodes; i++) {
        EXPECT_EQ(a->pathval[i], b->pathval[i]) << i;
        EXPECT_EQ(a->ordered_nodes[i], b->ordered_nodes[i]) << i;
        const vekKnnNode &u = a->node[i], &v = b->node[i];
        EXPECT_EQ(u.maxarcw, v.maxarcw) << i;
        EXPECT_EQ(u.root, v.root) << i;
        EXPECT_EQ(u.sample, v.sample) << i;
        EXPECT_EQ(u.pred, v.pred) << i;
        EXPECT_EQ(u.predWeight, v.predWeight) << i;
        EXPECT_EQ(arcs(u), arcs(v)) << i;
        EXPECT_EQ(vek::test::elems(u.adjplat), vek::test::elems(v.adjplat)) << i;
    }
}

TEST(KnnGraphFile, TrainedGraphRoundTripsAndClassifiesAlike) {
    TempArea tmp;
    DataSet Z = blobs();
    Knn g(vekCreateKnnGraph(Z.get(), 6));
    vekUnsupTrain(g.get(), vekNormalizedCut);
    // None of these subdirectories exists in the fresh temporary area, so the writer has to create
    // them.
    const std::string path = tmp / "not/yet/there/graph.zip";
    vekWriteKnnGraph(g.get(), "%s", path.c_str());
    ReadGraph r = readBack(path);
    expectSameGraph(g.get(), r.g.get());
    EXPECT_EQ(r.g->Q, nullptr);
    for (int s = 0; s < Z->nsamples; s++) {
        // These groups come from the file: the read graph is not trained until the end of the
        // test.
        EXPECT_EQ(r.Z->sample[s].group, Z->sample[s].group);
        EXPECT_EQ(r.Z->sample[s].weight, Z->sample[s].weight);
    }
    // New samples between and beyond the blobs take the same groups and weights from both.
    DataSet T = vek::test::line({0.5f, 4.0f, 10.2f, 15.0f, 21.0f, 40.0f}, std::vector<int>(6, 1), VEK_TEST);
    // Copied before either call, because classifying writes groups and weights into the samples.
    DataSet U(vekCopyDataSet(T.get(), true));
    EXPECT_EQ(vekUnsupClassify(g.get(), T.get()), vekUnsupClassify(r.g.get(), U.get()));
    for (int s = 0; s < T->nsamples; s++) {
        EXPECT_EQ(T->sample[s].group, U->sample[s].group);
        EXPECT_EQ(T->sample[s].weight, U->sample[s].weight);
    }
    // Training a read graph makes its queue and gives the original's clustering.
    EXPECT_EQ(vekUnsupTrain(r.g.get(), vekNormalizedCut), Z->ngroups);
    ASSERT_NE(r.g->Q, nullptr);
    for (int s = 0; s < Z->nsamples; s++) EXPECT_EQ(r.Z->sample[s].group, Z->sample[s].group);
}

TEST(KnnGraphFile, UntrainedGraphRoundTrips) {
    TempArea tmp;
    DataSet Z = blobs();
    Knn g(vekCreateKnnGraph(Z.get(), 3));
    vekWriteKnnGraph(g.get(), "%s", (tmp / "g.zip").c_str());
    ReadGraph r = readBack(tmp / "g.zip");
    expectSameGraph(g.get(), r.g.get());
    // Pins the untrained state itself, since comparing two graphs would not notice both being
    // wrong. Here pred is 0, while a trained graph can hold -1.
    for (int i = 0; i < r.g->nnodes; i++) {
        EXPECT_EQ(r.g->node[i].pred, 0);
        EXPECT_EQ(r.g->node[i].adjplat, nullptr);
        EXPECT_EQ(r.g->pathval[i], 0.0f);
    }
}

// The info.json of a small trained graph, and the data set the reader takes it over.
struct Member {
    std::string text;
    DataSet Z;
};
// The text is read into memory before the temporary area is removed on return. The data set is
// returned too, because readGraphInfo needs one to build a graph over.
Member member() {
    TempArea tmp;
    DataSet Z = vek::test::line({0, 1, 2, 4}, {1, 1, 1, 1});
    Knn g(vekCreateKnnGraph(Z.get(), 2));
    vekUnsupTrain(g.get(), vekNormalizedCut);
    vekWriteKnnGraph(g.get(), "%s", (tmp / "g.zip").c_str());
    vekUnzipFile((tmp / "g.zip").c_str(), (tmp / "").c_str());
    std::ifstream in(tmp / "info.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return {ss.str(), std::move(Z)};
}

// Changes the first match only, so a pattern that occurs in several nodes hits the earliest one. A
// missing pattern fails the test, as the case would otherwise run on unedited text.
std::string replaced(std::string s, const std::string &from, const std::string &to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(KnnGraphFile, CraftedMembersAreRefusedNamingTheField) {
    Member m = member();
    // The quoted g.zip is just the name handed to readGraphInfo for its messages; the file
    // actually read is info.json.
    const std::string bad = "vekReadKnnGraph: File \"g.zip\" does not refer to a valid kNN graph: ";
    struct Case {
        std::string from, to, message;
    };
    // Each case makes one edit to a valid member with 4 nodes and kmax 2, which gives the limits:
    // k in [1, 2], node indices in [0, 4), and pred down to -1. An adj row is a node and its arc
    // weight, so turning [2, 2] into [4, 2] names a node past the end. Deleting k altogether fails
    // in the dictionary lookup, hence the message without the common prefix.
    const Case cases[] = {
        {"\"nnodes\": 4", "\"nnodes\": 5", bad + "\"nnodes\" is 5, outside [1, 4]"},
        {"\"nnodes\": 4", "\"nnodes\": 0", bad + "\"nnodes\" is 0, outside [1, 4]"},
        {"\"k\": 1", "\"k\": 3", bad + "\"k\" is 3, outside [1, 2]"},
        {"\"ordered_nodes\": [0, 1, 2, 3]", "\"ordered_nodes\": [0, 1, 2, 4]",
         bad + "\"ordered_nodes\" entry 3 is 4, outside [0, 4)"},
        {"\"ordered_nodes\": [0, 1, 2, 3]", "\"ordered_nodes\": [0, 1, 2]",
         bad + "\"ordered_nodes\" holds 3 values where 4 are expected"},
        {"\"maxarcw\": [0.0000000000, ", "\"maxarcw\": [", bad + "\"maxarcw\" holds 2 values where 3 are expected"},
        {"\"sample\": 3", "\"sample\": 9", bad + "node 3: \"sample\" is 9, outside [0, 3]"},
        {"\"root\": 3", "\"root\": -1", bad + "node 3: \"root\" is -1, outside [0, 3]"},
        {"\"pred\": -1", "\"pred\": -2", bad + "node 0: \"pred\" is -2, outside [-1, 3]"},
        {"\"adjplat\": [2]", "\"adjplat\": [7]", bad + "node 1: \"adjplat\" entry 0 is 7, outside [0, 4)"},
        {"\"adj\": [[1.000000, 1.000000], [2.000000, 2.000000]]", "\"adj\": [[1.000000, 1.000000]]",
         bad + "node 0: \"adj\" holds 1 rows of 2 values where 2 rows of 2 are expected"},
        {"[[1.000000, 1.000000], [2.000000, 2.000000]]", "[[1.000000, 1.000000], [4.000000, 2.000000]]",
         bad + "node 0: \"adj\" row 1 names node 4, outside [0, 4)"},
        {"\"k\": 1,", "", "vekGetGValFromDict: KeyError: \"k\" (string (char*)) does not exist"},
    };
    TempArea tmp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        const std::string path = tmp / "info.json";
        // The temporary stream closes at the end of this statement, so the text is flushed before
        // the reader opens the file. Opening it again truncates the previous case.
        std::ofstream(path) << replaced(m.text, c.from, c.to);
        EXPECT_EQ(fatalOf([&] {
                      vekKnnGraph *g = vek::detail::knn::readGraphInfo(m.Z.get(), path.c_str(), "g.zip");
                      // Reached only if the reader wrongly accepts the member. It frees the graph
                      // but not m.Z, which later cases share.
                      vekDestroyKnnGraph(&g);
                  }),
                  c.message);
    }
    // Unchanged, the member reads.
    std::ofstream(tmp / "info.json") << m.text;
    // Shows that the refusals above come from the edits and not from the member or the data set.
    vekKnnGraph *g = vek::detail::knn::readGraphInfo(m.Z.get(), (tmp / "info.json").c_str(), "g.zip");
    EXPECT_EQ(g->nnodes, 4);
    vekDestroyKnnGraph(&g);
    EXPECT_EQ(fatalOf([&] { vekReadKnnGraph("%s", (tmp / "none.zip").c_str()); }),
              "vekReadKnnGraph: File \"" + (tmp / "none.zip") + "\" does not exist");
    EXPECT_EQ(fatalOf([&] { vekWriteKnnGraph(nullptr, "%s", (tmp / "x.zip").c_str()); }),
              "vekWriteKnnGraph: kNN graph is NULL");
}

} // namespace

} // namespace knn_graph_file
