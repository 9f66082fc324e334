// The SVM model file: a zip archive of info.data (the machine's header, then per model libsvm's
// model text, its support-vector indices and its training-only parameters) and the kept data set.
//
// The model texts are written and read here rather than by libsvm's svm_save_model and
// svm_load_model, which switch the whole process to the C locale while they run (another thread
// of the host would format its numbers with the wrong decimal point meanwhile): the writer gives
// the bytes libsvm's writer gives, the reader takes the texts libsvm's reader takes, numbers as
// the C locale writes and reads them. A text is read only when it has the layout libsvm's writer
// produces, and every count read here is checked against what it sizes.
#include <libsvm/svm.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classification/detail/svm.hpp"
#include "core/detail/checks.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/zip.hpp"
#include "dataset/detail/archive.hpp"
#include "dataset/detail/dataset.hpp"
#include "vekDialog.h"
#include "vekDir.h"
#include "vekFile.h"
#include "vekSVM.h"

namespace {

using namespace vek::detail;
using vek::detail::svm::requireMachine;

constexpr const char *kWrite = "vekWriteSVM";
constexpr const char *kRead = "vekReadSVM";
constexpr const char *kWriteInfo = "vekWriteSVMInfo";
constexpr const char *kReadInfo = "vekReadSVMInfo";
constexpr const char *kReadParams = "vekReadSVMModelTrainingParams";

// ---- Text pieces ----------------------------------------------------------------------------------

std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        const std::size_t b = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

// A whole token as libsvm reads a real: strtod in the C locale.
bool number(std::string_view t, double *v) {
    char small[64];
    std::string large;
    const char *text = small;
    if (t.size() < sizeof small) {
        std::memcpy(small, t.data(), t.size());
        small[t.size()] = '\0';
    } else {
        large.assign(t);
        text = large.c_str();
    }
    char *end = nullptr;
    *v = parseDouble(text, &end);
    return !t.empty() && end == text + t.size();
}

bool integer(std::string_view t, int *v) {
    const auto r = std::from_chars(t.data(), t.data() + t.size(), *v);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// A real as "%lf" when that text reads back as the same value, else with every digit: a small eps or
// class weight would otherwise be stored as 0.
void printReal(std::FILE *fp, const char *before, double v) {
    char text[512];
    formatC(text, sizeof text, "%lf", v);
    if (parseDouble(text) == v)
        std::fprintf(fp, "%s%s", before, text);
    else
        printC(fp, "%s%.17g", before, v);
}

// Lines of a stream read with getline (no length limit), with one line of look-ahead for the
// reader of info.data.
class Lines {
  public:
    explicit Lines(std::FILE *fp) : fp_(fp) {}
    ~Lines() { std::free(buf_); }
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;

    // The next line without its newline; false at the end of the stream.
    bool next(std::string &line) {
        if (held_) {
            held_ = false;
            line.swap(heldLine_);
            return true;
        }
        const ssize_t n = getline(&buf_, &cap_, fp_);
        if (n < 0) return false;
        line.assign(buf_, static_cast<std::size_t>(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return true;
    }
    void unread(std::string line) {
        heldLine_.swap(line);
        held_ = true;
    }

  private:
    std::FILE *fp_;
    char *buf_ = nullptr;
    std::size_t cap_ = 0;
    bool held_ = false;
    std::string heldLine_;
};

// "KEY value" exactly.
template <typename T>
bool keyValue(Lines &in, const char *key, T *v) {
    std::string line;
    if (!in.next(line)) return false;
    const auto t = split(line);
    if (t.size() != 2 || t[0] != key) return false;
    if constexpr (std::is_same_v<T, int>)
        return integer(t[1], v);
    else
        return number(t[1], v);
}

// A class-weight line: the key and nr_weight values, or the key with "_NULL" (null). The values
// land in a new array (at least one element) in *out.
template <typename T>
bool weightLine(Lines &in, const char *key, int nr_weight, T **out) {
    std::string line;
    if (!in.next(line)) return false;
    if (line == std::string(key) + "_NULL") {
        *out = nullptr;
        return true;
    }
    const auto t = split(line);
    if (t.empty() || t[0] != key || static_cast<long>(t.size()) - 1 != nr_weight) return false;
    Buffer<T> values(allocArray<T>(static_cast<std::size_t>(nr_weight) + 1, kReadParams));
    for (int i = 0; i < nr_weight; i++) {
        bool ok;
        if constexpr (std::is_same_v<T, int>)
            ok = integer(t[i + 1], &values[i]);
        else
            ok = number(t[i + 1], &values[i]);
        if (!ok) return false;
    }
    *out = values.release();
    return true;
}

// One training-parameters block into p; false, with the first line left unread when `keep` is
// set, when the next line is not the block's header. Arrays read replace p's without freeing them.
bool readTrainingParams(Lines &in, svm_parameter *p, bool keep) {
    std::string line;
    if (!in.next(line)) return false;
    if (line != "TRAINING_PARAMS") {
        if (keep) in.unread(std::move(line));
        return false;
    }
    svm_parameter q = *p;
    if (!keyValue(in, "CACHE_SIZE", &q.cache_size)) vekError("Error when reading SVM 1\n", kReadParams);
    if (!keyValue(in, "EPS", &q.eps)) vekError("Error when reading SVM 2\n", kReadParams);
    if (!keyValue(in, "C", &q.C)) vekError("Error when reading SVM 3\n", kReadParams);
    if (!keyValue(in, "NR_WEIGHT", &q.nr_weight) || q.nr_weight < 0) vekError("Error when reading SVM 4\n", kReadParams);
    int *labels = nullptr;
    if (!weightLine(in, "WEIGHT_LABEL", q.nr_weight, &labels)) vekError("Error Reading SVM Model 5", kReadParams);
    Buffer<int> labelsOwner(labels);
    double *weights = nullptr;
    if (!weightLine(in, "WEIGHT", q.nr_weight, &weights)) vekError("Error Reading SVM Model 6", kReadParams);
    Buffer<double> weightsOwner(weights);
    // libsvm reads nr_weight entries of both arrays when it trains.
    if (q.nr_weight > 0 && (labels == nullptr || weights == nullptr))
        vekError("Error Reading SVM Model %d", kReadParams, labels == nullptr ? 5 : 6);
    if (!keyValue(in, "NU", &q.nu)) vekError("Error when reading SVM 7\n", kReadParams);
    if (!keyValue(in, "P", &q.p)) vekError("Error when reading SVM 8\n", kReadParams);
    if (!keyValue(in, "SHRINKING", &q.shrinking)) vekError("Error when reading SVM 9\n", kReadParams);
    if (!keyValue(in, "PROBABILITY", &q.probability)) vekError("Error when reading SVM 10\n", kReadParams);
    q.weight_label = labelsOwner.release();
    q.weight = weightsOwner.release();
    *p = q;
    return true;
}

bool sameWeights(const svm_parameter &a, const svm_parameter &b) {
    if (a.nr_weight != b.nr_weight || (a.weight_label == nullptr) != (b.weight_label == nullptr) ||
        (a.weight == nullptr) != (b.weight == nullptr))
        return false;
    const auto n = static_cast<std::size_t>(a.nr_weight);
    return (a.weight_label == nullptr || std::memcmp(a.weight_label, b.weight_label, n * sizeof(int)) == 0) &&
           (a.weight == nullptr || std::memcmp(a.weight, b.weight, n * sizeof(double)) == 0);
}

struct ModelsOwner {
    std::vector<svm_model *> models;
    ModelsOwner() = default;
    ~ModelsOwner() {
        for (svm_model *&m : models) svm_free_and_destroy_model(&m);
    }
    ModelsOwner(const ModelsOwner &) = delete;
    ModelsOwner &operator=(const ModelsOwner &) = delete;
};

// ---- libsvm's model text ----------------------------------------------------------------------

constexpr const char *kSvmTypes[] = {"c_svc", "nu_svc", "one_class", "epsilon_svr", "nu_svr"};
constexpr const char *kKernels[] = {"linear", "polynomial", "rbf", "sigmoid", "precomputed"};

void printReals(std::FILE *fp, const char *key, const double *v, int n) {
    std::fputs(key, fp);
    for (int i = 0; i < n; i++) printC(fp, " %.17g", v[i]);
    std::fputc('\n', fp);
}

void printInts(std::FILE *fp, const char *key, const int *v, int n) {
    std::fputs(key, fp);
    for (int i = 0; i < n; i++) std::fprintf(fp, " %d", v[i]);
    std::fputc('\n', fp);
}

// Model j's text as libsvm's svm_save_model writes it in the C locale, byte for byte; a failed
// write shows in the stream's error flag.
void writeModelText(std::FILE *fp, const svm_model *m, int j) {
    const svm_parameter &p = m->param;
    if (p.svm_type < C_SVC || p.svm_type > NU_SVR || p.kernel_type < LINEAR || p.kernel_type > PRECOMPUTED)
        vekError("SVM model %d is inconsistent: SVM type %d, kernel type %d", kWriteInfo, j, p.svm_type, p.kernel_type);
    std::fprintf(fp, "svm_type %s\nkernel_type %s\n", kSvmTypes[p.svm_type], kKernels[p.kernel_type]);
    if (p.kernel_type == POLY) std::fprintf(fp, "degree %d\n", p.degree);
    if (p.kernel_type == POLY || p.kernel_type == RBF || p.kernel_type == SIGMOID) printC(fp, "gamma %.17g\n", p.gamma);
    if (p.kernel_type == POLY || p.kernel_type == SIGMOID) printC(fp, "coef0 %.17g\n", p.coef0);
    const int nd = m->nr_class * (m->nr_class - 1) / 2;
    std::fprintf(fp, "nr_class %d\ntotal_sv %d\n", m->nr_class, m->l);
    printReals(fp, "rho", m->rho, nd);
    if (m->label != nullptr) printInts(fp, "label", m->label, m->nr_class);
    if (m->probA != nullptr) printReals(fp, "probA", m->probA, nd);
    if (m->probB != nullptr) printReals(fp, "probB", m->probB, nd);
    if (m->nSV != nullptr) printInts(fp, "nr_sv", m->nSV, m->nr_class);
    std::fputs("SV\n", fp);
    for (int i = 0; i < m->l; i++) {
        for (int c = 0; c < m->nr_class - 1; c++) printC(fp, "%.17g ", m->sv_coef[c][i]);
        const svm_node *node = m->SV[i];
        if (p.kernel_type == PRECOMPUTED) {
            std::fprintf(fp, "0:%d ", static_cast<int>(node->value));
        } else {
            for (; node->index != -1; node++) printC(fp, "%d:%.8g ", node->index, node->value);
        }
        std::fputc('\n', fp);
    }
}

// What a model text holds, read by modelTextProblem.
struct ModelText {
    int svmType = C_SVC, kernel = LINEAR;
    // libsvm's reader leaves what the text does not carry unset; these are the defaults of its
    // parameters.
    int degree = 3;
    double gamma = 0, coef0 = 0;
    int nrClass = 0, l = 0;
    std::vector<double> rho, probA, probB;
    bool probability = false; // probA and probB lines (empty with one class)
    std::vector<int> label, nSV;
    std::vector<double> coef;    // l rows of nrClass - 1 coefficients
    std::vector<svm_node> nodes; // the support vectors one after the other, each ended by index -1
};

// Why the text is not a libsvm classification model as libsvm's writer lays it out (and as its
// reader takes it); empty when it is, and then `out` holds what it says. `text` holds `n`
// characters.
bool modelTextProblem(const char *text, std::size_t n, Why &why, ModelText *out) {
    const std::string_view all(text, n);
    if (all.find('\0') != std::string_view::npos) return why("a NUL character");
    if (n == 0 || all.back() != '\n') return why("no final newline");
    std::vector<std::string_view> lines;
    for (std::size_t b = 0; b < n;) {
        const std::size_t e = all.find('\n', b);
        lines.push_back(all.substr(b, e - b));
        b = e + 1;
    }
    std::size_t k = 0;
    auto at = [&](const char *key) -> std::vector<std::string_view> {
        if (k >= lines.size()) return {};
        auto t = split(lines[k]);
        if (t.empty() || t[0] != key) return {};
        k++;
        return t;
    };
    ModelText m;
    auto t = at("svm_type");
    if (t.size() != 2 || (t[1] != "c_svc" && t[1] != "nu_svc")) return why("line %zu: not a classification type", k + 1);
    m.svmType = t[1] == "c_svc" ? C_SVC : NU_SVC;
    t = at("kernel_type");
    m.kernel = -1;
    for (int i = 0; t.size() == 2 && i < 5; i++) {
        if (t[1] == kKernels[i]) m.kernel = i;
    }
    if (m.kernel < 0) return why("line %zu: no kernel type", k + 1);
    if (!(t = at("degree")).empty()) {
        if (t.size() != 2 || !integer(t[1], &m.degree)) return why("line %zu: degree", k);
    }
    if (!(t = at("gamma")).empty()) {
        if (t.size() != 2 || !number(t[1], &m.gamma)) return why("line %zu: gamma", k);
    }
    if (!(t = at("coef0")).empty()) {
        if (t.size() != 2 || !number(t[1], &m.coef0)) return why("line %zu: coef0", k);
    }
    t = at("nr_class");
    // Beyond 46341 classes libsvm's count of decision functions overflows.
    if (t.size() != 2 || !integer(t[1], &m.nrClass) || m.nrClass < 1 || m.nrClass > 46341)
        return why("line %zu: nr_class", k + 1);
    t = at("total_sv");
    if (t.size() != 2 || !integer(t[1], &m.l) || m.l < 0) return why("line %zu: total_sv", k + 1);
    const int nc = m.nrClass, l = m.l;
    // libsvm stores the first coefficient of a support vector even without a decision function.
    if (nc == 1 && l > 0) return why("support vectors without a decision function");
    const std::size_t nd = static_cast<std::size_t>(nc) * (nc - 1) / 2;
    // 0 when the line is wrong, 1 when an optional line is absent, 2 when it is read into `into`.
    auto reals = [&](const char *key, std::size_t count, bool optional, std::vector<double> &into) {
        const auto r = at(key);
        if (r.empty()) return optional ? 1 : 0;
        if (r.size() != count + 1) return 0;
        into.resize(count);
        for (std::size_t i = 0; i < count; i++) {
            if (!number(r[i + 1], &into[i])) return 0;
        }
        return 2;
    };
    if (reals("rho", nd, false, m.rho) == 0) return why("line %zu: rho", k + 1);
    t = at("label");
    if (t.size() != static_cast<std::size_t>(nc) + 1) return why("line %zu: label", k + 1);
    m.label.resize(static_cast<std::size_t>(nc));
    for (int i = 0; i < nc; i++) {
        if (!integer(t[i + 1], &m.label[i])) return why("line %zu: label", k);
    }
    const int pa = reals("probA", nd, true, m.probA), pb = reals("probB", nd, true, m.probB);
    if (pa == 0 || pb == 0 || pa != pb) return why("line %zu: probA and probB", k + 1);
    m.probability = pa == 2;
    t = at("nr_sv");
    if (t.size() != static_cast<std::size_t>(nc) + 1) return why("line %zu: nr_sv", k + 1);
    m.nSV.resize(static_cast<std::size_t>(nc));
    long total = 0;
    for (int i = 0; i < nc; i++) {
        if (!integer(t[i + 1], &m.nSV[i]) || m.nSV[i] < 0) return why("line %zu: nr_sv", k);
        total += m.nSV[i];
    }
    if (total != l) return why("nr_sv adds up to %ld, not total_sv %d", total, l);
    if (k >= lines.size() || lines[k] != "SV") return why("line %zu: no SV line", k + 1);
    k++;
    if (lines.size() - k != static_cast<std::size_t>(l))
        return why("%zu support-vector lines for %d support vectors", lines.size() - k, l);
    for (int s = 0; s < l; s++, k++) {
        const auto v = split(lines[k]);
        if (v.size() < static_cast<std::size_t>(nc - 1)) return why("line %zu: coefficients", k + 1);
        for (int c = 0; c < nc - 1; c++) {
            double coef = 0;
            if (!number(v[c], &coef)) return why("line %zu: coefficients", k + 1);
            m.coef.push_back(coef);
        }
        const std::size_t pairs = v.size() - (nc - 1);
        if (m.kernel == PRECOMPUTED && pairs != 1) return why("line %zu: a precomputed support vector", k + 1);
        for (std::size_t i = nc - 1; i < v.size(); i++) {
            const std::size_t colon = v[i].find(':');
            svm_node node{0, 0.0};
            if (colon == std::string_view::npos || !integer(v[i].substr(0, colon), &node.index) ||
                !number(v[i].substr(colon + 1), &node.value))
                return why("line %zu: a node", k + 1);
            if (m.kernel == PRECOMPUTED) {
                int serial = 0;
                if (node.index != 0 || !integer(v[i].substr(colon + 1), &serial) || serial < 1)
                    return why("line %zu: a precomputed serial", k + 1);
            } else if (node.index < 1) {
                return why("line %zu: a node index", k + 1);
            }
            m.nodes.push_back(node);
        }
        m.nodes.push_back(svm_node{-1, 0.0});
    }
    if (out != nullptr) *out = std::move(m);
    return false;
}

// A copy of the values in a new array of the library's allocator, as libsvm's own arrays are
// (released with free()); at least one element.
template <typename T>
T *arrayOf(const std::vector<T> &v) {
    T *a = allocUninitializedArray<T>(std::max<std::size_t>(v.size(), 1), kReadInfo);
    std::copy(v.begin(), v.end(), a);
    return a;
}

// The model a checked text describes, laid out as libsvm's reader lays out its own (one block of
// nodes for all support vectors, released by svm_free_and_destroy_model); it takes the training
// parameters `params` (arrays shared) and, when given, the support-vector indices.
svm_model *loadModel(const std::string &text, const svm_parameter &params, const std::vector<int> *indices) {
    Why why;
    ModelText t;
    if (modelTextProblem(text.data(), text.size(), why, &t)) vekError("Error Reading SVM Model 4: %s", kReadInfo, why.text);
    if (indices != nullptr && static_cast<long>(indices->size()) != t.l)
        vekError("Error reading the number of support vectors!", kReadInfo);
    Owned<svm_model, svm_free_and_destroy_model> m(allocArray<svm_model>(1, kReadInfo));
    m->param.svm_type = t.svmType;
    m->param.kernel_type = t.kernel;
    m->param.degree = t.degree;
    m->param.gamma = t.gamma;
    m->param.coef0 = t.coef0;
    vekCopySVMModelTrainingParams(&params, m.get());
    m->nr_class = t.nrClass;
    m->rho = arrayOf(t.rho);
    m->label = arrayOf(t.label);
    if (t.probability) {
        m->probA = arrayOf(t.probA);
        m->probB = arrayOf(t.probB);
    }
    m->nSV = arrayOf(t.nSV);
    m->free_sv = 1;
    const int coefs = t.nrClass - 1;
    m->sv_coef = allocArray<double *>(static_cast<std::size_t>(std::max(coefs, 1)), kReadInfo);
    for (int c = 0; c < coefs; c++) {
        m->sv_coef[c] = allocUninitializedArray<double>(static_cast<std::size_t>(std::max(t.l, 1)), kReadInfo);
        for (int i = 0; i < t.l; i++) m->sv_coef[c][i] = t.coef[static_cast<std::size_t>(i) * coefs + c];
    }
    m->SV = allocArray<svm_node *>(static_cast<std::size_t>(std::max(t.l, 1)), kReadInfo);
    if (t.l > 0) {
        svm_node *space = arrayOf(t.nodes);
        m->SV[0] = space;
        m->l = t.l; // from here on the release frees the block through SV[0]
        for (int i = 1; i < t.l; i++) {
            while (space->index != -1) space++;
            m->SV[i] = ++space;
        }
    }
    if (indices != nullptr) m->sv_indices = arrayOf(*indices);
    return m.release();
}

} // namespace

extern "C" {

void vekWriteSVMModelTrainingParams(FILE *fp, const svm_parameter *p) {
    constexpr const char *fn = "vekWriteSVMModelTrainingParams";
    requireArg(fp, "File", fn);
    requireArg(p, "SVM parameters", fn);
    std::fprintf(fp, "TRAINING_PARAMS\n");
    printReal(fp, "CACHE_SIZE ", p->cache_size);
    printReal(fp, "\nEPS ", p->eps);
    printReal(fp, "\nC ", p->C);
    std::fprintf(fp, "\nNR_WEIGHT %d\n", p->nr_weight);
    if (p->weight_label == nullptr) {
        std::fprintf(fp, "WEIGHT_LABEL_NULL\n");
    } else {
        std::fprintf(fp, "WEIGHT_LABEL");
        for (int i = 0; i < p->nr_weight; i++) std::fprintf(fp, " %d", p->weight_label[i]);
        std::fprintf(fp, "\n");
    }
    if (p->weight == nullptr) {
        std::fprintf(fp, "WEIGHT_NULL\n");
    } else {
        std::fprintf(fp, "WEIGHT");
        for (int i = 0; i < p->nr_weight; i++) printReal(fp, " ", p->weight[i]);
        std::fprintf(fp, "\n");
    }
    printReal(fp, "NU ", p->nu);
    printReal(fp, "\nP ", p->p);
    std::fprintf(fp, "\nSHRINKING %d\nPROBABILITY %d\n", p->shrinking, p->probability);
}

bool vekReadSVMModelTrainingParams(FILE *fp, svm_parameter *p) {
    requireArg(fp, "File", kReadParams);
    requireArg(p, "SVM parameters", kReadParams);
    Lines in(fp);
    return readTrainingParams(in, p, false);
}

void vekCopySVMModelTrainingParams(const svm_parameter *params, svm_model *model) {
    constexpr const char *fn = "vekCopySVMModelTrainingParams";
    requireArg(params, "SVM parameters", fn);
    requireArg(model, "SVM model", fn);
    svm_parameter &q = model->param;
    q.cache_size = params->cache_size;
    q.eps = params->eps;
    q.C = params->C;
    q.nr_weight = params->nr_weight;
    q.weight_label = params->weight_label;
    q.weight = params->weight;
    q.nu = params->nu;
    q.p = params->p;
    q.shrinking = params->shrinking;
    q.probability = params->probability;
}

void vekWriteSVMInfo(const vekSVM *svm, const char *filename) {
    requireMachine(svm, kWriteInfo);
    requireArg(filename, "Filename", kWriteInfo);
    if (svm->nmodels == 0) vekError("SVM not trained yet", kWriteInfo);
    // The file lists the models one after the other: it can leave out only the slot that a
    // two-class one-versus-all machine never fills.
    for (int j = 0; j < svm->nmodels; j++) {
        if (svm->model[j] == nullptr && !(j == 1 && svm->nmodels == 2 && svm->truelabel != nullptr))
            vekError("SVM model %d is empty: the model file cannot hold a machine with an empty slot", kWriteInfo, j);
    }
    OutputFile fp(filename);
    if (!fp) vekError("Error when opening the Filename: %s: %s", kWriteInfo, filename, systemReason(fp.error()));
    std::fprintf(fp.get(), "%d\n%d\n", svm->nmodels, svm->kernelization);
    if (svm->truelabel != nullptr) {
        std::fprintf(fp.get(), "[");
        for (int j = 0; j < svm->nmodels; j++) printC(fp.get(), " %.1lf", svm->truelabel[j]);
        std::fprintf(fp.get(), " ]\n");
    } else {
        std::fprintf(fp.get(), "[]\n");
    }
    std::fprintf(fp.get(), "===\n");
    for (int j = 0; j < svm->nmodels; j++) {
        const svm_model *m = svm->model[j];
        if (m == nullptr) continue;
        writeModelText(fp.get(), m, j);
        if (m->sv_indices != nullptr) {
            std::fprintf(fp.get(), "SV_INDICES\n%d\n", m->l);
            for (int s = 0; s < m->l; s++) std::fprintf(fp.get(), "%d%s", m->sv_indices[s], s + 1 < m->l ? " " : "");
            std::fprintf(fp.get(), "\n");
        }
        vekWriteSVMModelTrainingParams(fp.get(), &m->param);
        std::fprintf(fp.get(), "===\n");
    }
    commitWritten(fp, true, filename, kWriteInfo);
}

void vekReadSVMInfo(vekSVM *svm, const char *filename) {
    requireArg(svm, "SVM", kReadInfo);
    requireArg(filename, "Filename", kReadInfo);
    FilePtr fp(vek::detail::openStream(filename, "r"));
    if (!fp) vekError("Cannot open file: \"%s\"", kReadInfo, filename);
    Lines in(fp.get());
    std::string line;
    int nmodels = 0, kernelization = 0;
    auto one = [](const std::string &s, int *v) {
        const auto t = split(s);
        return t.size() == 1 && integer(t[0], v);
    };
    if (!in.next(line) || !one(line, &nmodels) || nmodels < 1) vekError("Error Reading SVM Model 1", kReadInfo);
    if (!in.next(line) || !one(line, &kernelization)) vekError("Error Reading Kernelization parameter", kReadInfo);
    if (!in.next(line)) vekError("Error Reading SVM Model 2", kReadInfo);
    std::vector<double> classes;
    const bool ova = line != "[]";
    if (ova) {
        if (line.empty() || line[0] != '[') vekError("Error Reading SVM Model 2", kReadInfo);
        const auto t = split(std::string_view(line).substr(1));
        for (std::size_t i = 0; i < t.size(); i++) {
            double v = 0;
            if (number(t[i], &v))
                classes.push_back(v);
            else if (!(t[i] == "]" && i + 1 == t.size()))
                vekError("Error Reading SVM Model 2", kReadInfo);
        }
        if (static_cast<long>(classes.size()) != nmodels) vekError("Error Reading SVM Model 2", kReadInfo);
    }
    if (!in.next(line)) vekError("Error Reading SVM Model 3", kReadInfo);

    // The parameters of the blocks: the defaults until a block gives its own. One set of class
    // weights serves every model (they share the arrays of the machine's parameters).
    std::unique_ptr<svm_parameter, void (*)(svm_parameter *)> params(vekDefaultLibSVMParams(), [](svm_parameter *p) {
        svm_destroy_param(p);
        std::free(p);
    });
    bool weightsSet = false;
    auto readBlock = [&](bool keep) {
        svm_parameter q = *params;
        if (!readTrainingParams(in, &q, keep)) return false;
        Buffer<int> newLabels(q.weight_label != params->weight_label ? q.weight_label : nullptr);
        Buffer<double> newWeights(q.weight != params->weight ? q.weight : nullptr);
        if (weightsSet && !sameWeights(q, *params)) vekError("Error Reading SVM Model 5", kReadInfo);
        if (!weightsSet) {
            std::free(params->weight_label);
            std::free(params->weight);
            params->weight_label = newLabels.release();
            params->weight = newWeights.release();
            weightsSet = true;
        }
        q.weight_label = params->weight_label;
        q.weight = params->weight;
        *params = q;
        return true;
    };

    ModelsOwner loaded;
    std::string text;
    std::vector<int> indices;
    bool haveIndices = false;
    auto finish = [&]() {
        if (static_cast<int>(loaded.models.size()) == nmodels) vekError("Error Reading SVM Model 7", kReadInfo);
        svm_model *m = loadModel(text, *params, haveIndices ? &indices : nullptr);
        loaded.models.push_back(m);
        text.clear();
        indices.clear();
        haveIndices = false;
    };
    bool reading = true;
    while (reading && in.next(line)) {
        if (line == "SV_INDICES") {
            int count = 0;
            if (!in.next(line) || !one(line, &count) || count < 0)
                vekError("Error reading the number of support vectors!", kReadInfo);
            if (!in.next(line)) line.clear();
            const auto t = split(line);
            indices.clear();
            for (int i = 0; i < count; i++) {
                int v = 0;
                if (static_cast<std::size_t>(i) >= t.size() || !integer(t[i], &v) || v < 1)
                    vekError("Error reading the support vector %03d/%3d!", kReadInfo, i + 1, count);
                indices.push_back(v);
            }
            if (t.size() != static_cast<std::size_t>(count))
                vekError("Error reading the support vector %03d/%3d!", kReadInfo, count + 1, count);
            haveIndices = true;
            if (!readBlock(true)) vekWarning("SVM model training parameters not read!", kReadInfo);
            if (!in.next(line)) {
                reading = false;
            } else if (line == "===") {
                finish();
            } else {
                text += line;
                text += '\n';
                indices.clear();
                haveIndices = false;
            }
        } else if (line == "===") {
            finish();
        } else if (line == "TRAINING_PARAMS") {
            // A model written without support-vector indices (read from a file that had none).
            in.unread(line);
            readBlock(true);
        } else {
            text += line;
            text += '\n';
        }
    }
    const int blocks = static_cast<int>(loaded.models.size());
    if (!(blocks == nmodels || (ova && nmodels == 2 && blocks == 1))) vekError("Error Reading SVM Model 7", kReadInfo);

    svm->model = allocArray<svm_model *>(static_cast<std::size_t>(nmodels), kReadInfo);
    for (int j = 0; j < blocks; j++) svm->model[j] = loaded.models[j];
    loaded.models.clear();
    if (ova) {
        svm->truelabel = allocArray<double>(static_cast<std::size_t>(nmodels), kReadInfo);
        std::copy(classes.begin(), classes.end(), svm->truelabel);
    }
    // The machine's parameters are model 0's; they own the class-weight arrays every model shares.
    *params = svm->model[0]->param;
    svm->params = params.release();
    svm->nmodels = nmodels;
    svm->kernelization = kernelization;
    svm->multiClass = ova ? 1 : 0;
    svm->problem = nullptr;
}

void vekWriteSVM(const vekSVM *svm, const char *pathname) {
    if (svm == nullptr) vekError("SVM is NULL", kWrite);
    if (pathname == nullptr) vekError("Out Pathname is NULL", kWrite);
    if (std::strcmp(vekFileExt(pathname), ".zip") != 0)
        vekError("The output Pathname for the SVM model must end with extension \".zip\"", kWrite);
    requireMachine(svm, kWrite);
    if (svm->Z != nullptr) requireArchivable(svm->Z, 0);
    ZipWriter zip(pathname, kWrite);
    zip.addWrittenAt("info.data", [svm](const char *info) { vekWriteSVMInfo(svm, info); }, kWrite);
    if (svm->Z != nullptr) writeDataSetArchive(svm->Z, 0, zip, "dataset.zip", kWrite);
    zip.commit(kWrite);
}

vekSVM *vekReadSVM(const char *pathname) {
    if (pathname == nullptr) vekError("Input Pathname must not be NULL", kRead);
    if (!vekFileExists(pathname)) vekError("Input Pathname does not refer to a valid file", kRead);
    if (std::strcmp(vekFileExt(pathname), ".zip") != 0)
        vekError("Input Pathname for the SVM must end with a \".zip\" file extension", kRead);
    const std::unique_ptr<ZipReader> zip = ZipReader::open(pathname, kRead);
    if (!zip->has("info.data"))
        vekError("Cannot open file: \"%s\". File \"%s\" does not refer to a valid svm", kRead,
                 zip->describe("info.data").c_str(), pathname);
    struct Owner {
        vekSVM *svm;
        ~Owner() { vekDestroySVM(svm); }
    } owner{allocArray<vekSVM>(1, kRead)};
    {
        // The info reader takes a path: the member goes through a memory file.
        MemFile info(kRead);
        zip->copyTo("info.data", info, kRead);
        vekReadSVMInfo(owner.svm, info.path());
    }
    DataSetPtr Z;
    if (zip->has("dataset.zip")) {
        Z.reset(readOPFMembers(*zip->nested("dataset.zip", kRead)));
        // Support vectors name training samples of the kept data set by position.
        for (int j = 0; j < owner.svm->nmodels; j++) {
            const svm_model *m = owner.svm->model[j];
            if (m == nullptr || m->sv_indices == nullptr) continue;
            for (int s = 0; s < m->l; s++) {
                if (m->sv_indices[s] > Z->nsamples)
                    vekError("Error reading the support vector %03d/%3d!", kRead, s + 1, m->l);
            }
        }
    }
    owner.svm->Z = Z.release();
    vekSVM *svm = owner.svm;
    owner.svm = nullptr;
    return svm;
}

} // extern "C"
