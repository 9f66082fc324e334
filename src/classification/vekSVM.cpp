// The SVM front end over libsvm: machines, training problems, one-versus-one and one-versus-all
// training and classification, linear hyperplanes, kernelized data sets and support-vector
// positions. libsvm solves; this file converts samples into its dense node arrays and combines its
// models.
#include <libsvm/svm.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "classification/detail/svm.hpp"
#include "core/detail/blas.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/finite.hpp"
#include "vekDialog.h"
#include "vekSVM.h"

namespace {

using namespace vek::detail;
using vek::detail::svm::decisionCount;
using vek::detail::svm::requireMachine;

// A training problem as this file builds it: libsvm's record first (the machine's `problem` points
// at it), then one block for every node array and, for each training vector, the position of its
// sample in the data set it came from. Hyperplanes need those positions: libsvm's support-vector
// indices count training vectors, not samples.
struct TrainingProblem {
    svm_problem p;
    svm_node *space;
    int *position;
};

TrainingProblem *blockOf(svm_problem *p) { return reinterpret_cast<TrainingProblem *>(p); }

void freeProblem(svm_problem *p) noexcept {
    if (p == nullptr) return;
    TrainingProblem *b = blockOf(p);
    std::free(b->p.y);
    std::free(b->p.x);
    std::free(b->space);
    std::free(b->position);
    std::free(b);
}

bool precomputed(const vekSVM *svm) { return svm->params->kernel_type == PRECOMPUTED; }
bool linearOrPrecomputed(const vekSVM *svm) {
    return svm->params->kernel_type == LINEAR || svm->params->kernel_type == PRECOMPUTED;
}
int nodesPerSample(const vekSVM *svm, int nfeats) { return nfeats + 1 + (precomputed(svm) ? 1 : 0); }

vekSVM *newMachine(double C, int kernel_type, double gamma) {
    auto *svm = allocArray<vekSVM>(1, "vekCreateSVC");
    svm->params = vekDefaultLibSVMParams();
    svm->params->svm_type = C_SVC;
    svm->params->C = C;
    svm->params->kernel_type = kernel_type;
    svm->params->gamma = gamma;
    svm->multiClass = 1;
    return svm;
}

// libsvm trains classification models only through C-SVC and nu-SVC; the other types make models
// without class labels, which every classifier here reads. Its own check catches the rest (a
// non-positive C, eps or cache, ...), which it would otherwise run into.
void requireTrainable(const vekSVM *svm, const svm_problem *p, const char *function) {
    if (svm->params->svm_type != C_SVC && svm->params->svm_type != NU_SVC)
        vekError("SVM type %d is not a classification (C-SVC or nu-SVC)", function, svm->params->svm_type);
    if (const char *why = svm_check_parameter(p, svm->params)) vekError("Invalid SVM parameters: %s", function, why);
}

// libsvm's training, whose log ("nu = 0.038702") libsvm formats in the locale of the thread that
// trains: numbers printed as the C locale prints them, whatever locale the host set.
svm_model *trainModel(const svm_problem *p, const svm_parameter *params) {
    const InCLocale c;
    return svm_train(p, params);
}

// The model in slot j, or model 0 for slot 1 of a two-class one-versus-all machine (`negated` then
// set: its values count for the other class). Any other empty slot, or an index outside the slots,
// is fatal.
const svm_model *modelAt(const vekSVM *svm, int j, bool *negated, const char *function) {
    if (svm->nmodels == 0) vekError("SVM not trained yet", function);
    if (j < 0 || j >= svm->nmodels) vekError("Invalid model index: %d", function, j);
    *negated = false;
    if (svm->model[j] != nullptr) return svm->model[j];
    if (j == 1 && svm->nmodels == 2 && svm->truelabel != nullptr && svm->model[0] != nullptr) {
        *negated = true;
        return svm->model[0];
    }
    vekError("SVM not trained yet", function);
}

// The models a classifier reads: model 0 alone with two one-versus-all classes, every slot
// otherwise; each must exist.
int modelsUsed(const vekSVM *svm, const char *function) {
    if (svm->nmodels == 0) vekError("SVM not trained yet", function);
    const int used = (svm->truelabel != nullptr && svm->nmodels == 2) ? 1 : svm->nmodels;
    for (int j = 0; j < used; j++) {
        if (svm->model[j] == nullptr) vekError("SVM not trained yet", function);
    }
    return used;
}

// A precomputed kernel reads the kernel value of a support vector at the feature of its training
// serial: every serial must be a feature of the samples, and the samples must carry the serial node
// that such a model skips.
void requireKernelWidth(const vekSVM *svm, int used, const vekDataSet *Z, const char *function) {
    for (int j = 0; j < used; j++) {
        const svm_model *m = svm->model[j];
        if (m->param.kernel_type != PRECOMPUTED) continue;
        if (!precomputed(svm)) vekError("Invalid kernel matrices", function);
        for (int s = 0; s < m->l; s++) {
            const double serial = m->SV[s][0].value;
            if (!(serial >= 1.0 && serial <= Z->nfeats)) vekError("Invalid kernel matrices", function);
        }
    }
}

// Indices of the samples of Z whose status shares a bit with the mask.
std::vector<int> selectedSamples(const vekDataSet *Z, unsigned char mask) {
    std::vector<int> sel;
    for (int i = 0; i < Z->nsamples; i++) {
        if (Z->sample[i].status & mask) sel.push_back(i);
    }
    return sel;
}

int countErrors(const vekDataSet *Z, const std::vector<int> &sel) {
    int errors = 0;
    for (int i : sel) errors += Z->sample[i].label != Z->sample[i].truelabel;
    return errors;
}

// Runs predict(nodes, scratch, sample) for every selected sample, each converted into the node
// array of its thread (serial: its index in Z). `scratch` doubles per thread hold decision values
// or estimates; `work` estimates one prediction's cost. Samples are independent, so the result does
// not depend on the thread count.
template <typename Predict>
void predictSamples(const vekSVM *svm, vekDataSet *Z, const std::vector<int> &sel, int scratch, long long work,
                    const char *function, Predict &&predict) {
    const int n = static_cast<int>(sel.size());
    const int nt = threadsFor(work * n);
    const int per = nodesPerSample(svm, Z->nfeats);
    const bool pre = precomputed(svm);
    Buffer<svm_node> nodes(allocUninitializedArray<svm_node>(static_cast<std::size_t>(nt) * per, function));
    Buffer<double> values(allocArray<double>(static_cast<std::size_t>(nt) * (scratch > 0 ? scratch : 1), function));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int k = 0; k < n; k++) {
        const int t = omp_get_thread_num();
        svm_node *x = nodes.get() + static_cast<long>(t) * per;
        double *v = values.get() + static_cast<long>(t) * (scratch > 0 ? scratch : 1);
        vekSample &s = Z->sample[sel[k]];
        vekSampleToSvmSample(x, sel[k], Z->nfeats, pre, &s);
        predict(x, v, s);
    }
}

long long predictionWork(const svm_model *m, int nfeats) { return static_cast<long long>(m->l + 1) * (nfeats + 1); }

// Normal vector and offset of the slot's model over the features of Zk (see vekSVM.h). A model
// without a decision function gives zero weights and offset when `one_class_is_zero`, else it is
// refused.
void normalOf(const vekSVM *svm, int j, const vekDataSet *Zk, float *w, float *bias, bool one_class_is_zero,
              const char *function) {
    if (!linearOrPrecomputed(svm))
        vekError("This function is not able to compute the decision hyperplane in the nonlinear case.", function);
    bool negated = false;
    const svm_model *m = modelAt(svm, j, &negated, function);
    const int nfeats = Zk->nfeats;
    std::fill_n(w, nfeats, 0.0f);
    *bias = 0.0f;
    if (m->nr_class < 2) {
        if (one_class_is_zero) return;
        vekError("The SVM model %d has no decision function: its training set held one class", function, j);
    }
    const int l = m->l;
    if (l > 0 && m->sv_indices == nullptr) vekError("The SVM model %d has no support-vector indices", function, j);
    // Trained here: the problem maps training vectors to samples; read from a file: the kept data
    // set holds the training samples in order.
    const TrainingProblem *tp = (svm->problem != nullptr && m->free_sv == 0) ? blockOf(svm->problem) : nullptr;
    Buffer<float> rows(allocUninitializedArray<float>(static_cast<std::size_t>(l) * nfeats + 1, function));
    Buffer<float> coef(allocUninitializedArray<float>(static_cast<std::size_t>(l) + 1, function));
    for (int s = 0; s < l; s++) {
        const int t = m->sv_indices[s] - 1;
        if (t < 0 || (tp != nullptr && t >= tp->p.l))
            vekError("Support vector %d of SVM model %d has the invalid training index %d", function, s, j, t + 1);
        const int sample = tp != nullptr ? tp->position[t] : t;
        if (sample >= Zk->nsamples)
            vekError("Support vector %d of SVM model %d stands for sample %d of a data set of %d samples", function, s,
                     j, sample, Zk->nsamples);
        std::memcpy(rows.get() + static_cast<long>(s) * nfeats, Zk->sample[sample].feat, sizeof(float) * nfeats);
        coef[s] = static_cast<float>(m->sv_coef[0][s]);
    }
    sgemm(false, false, 1, nfeats, l, 1.0f, coef.get(), l, rows.get(), nfeats, 0.0f, w, nfeats);
    // libsvm's first decision function counts its label[0] positive: orient it for the slot's class.
    const double sign = (negated ? -1.0 : 1.0) * m->label[0];
    for (int f = 0; f < nfeats; f++) w[f] = static_cast<float>(sign * w[f]);
    *bias = static_cast<float>(sign * m->rho[0]);
}

void requireHyperplaneSet(const vekSVM *svm, const vekDataSet *Z, const char *function) {
    requireMachine(svm, function);
    requireArg(Z, "Dataset", function);
    requireDataSet(Z, function);
}

} // namespace

extern "C" {

// ---- Creation and release -------------------------------------------------------------------------

svm_parameter *vekDefaultLibSVMParams(void) {
    auto *p = allocArray<svm_parameter>(1, "vekDefaultLibSVMParams");
    p->svm_type = C_SVC;
    p->kernel_type = RBF;
    p->degree = 3;
    p->gamma = 0;
    p->coef0 = 0;
    p->cache_size = 100;
    p->eps = 1e-5;
    p->C = 1;
    p->nr_weight = 0;
    p->weight_label = nullptr;
    p->weight = nullptr;
    p->nu = 0.5;
    p->p = 0.1;
    p->shrinking = 1;
    p->probability = 0;
    return p;
}

vekSVM *vekCreateSVC(double C) { return newMachine(C, RBF, 0.0); }
vekSVM *vekCreateLinearSVC(double C) { return newMachine(C, LINEAR, 0.0); }
vekSVM *vekCreateRBFSVC(double C, double sigma) { return newMachine(C, RBF, sigma); }
vekSVM *vekCreatePreCompSVC(double C) { return newMachine(C, PRECOMPUTED, 0.0); }

vekSVM *vekCreateSVM(int kernel, int multiClass, double C, double sigma) {
    vekSVM *svm = nullptr;
    switch (kernel) {
    case 0: svm = vekCreateLinearSVC(C); break;
    case 1: svm = vekCreateRBFSVC(C, sigma); break;
    case 2: svm = vekCreatePreCompSVC(C); break;
    default:
        vekWarning("Invalid kernel type. Creating linear SVM.", "vekCreateSVM");
        svm = vekCreateLinearSVC(C);
    }
    svm->multiClass = multiClass;
    return svm;
}

vekSVM *vekCreateSVMFromDict(vekDict *dict) {
    requireArg(dict, "Dictionary", "vekCreateSVMFromDict");
    const char *kernel = vekGetGValFromDict(vekInitStrGVal("kernel"), dict, VEK_TYPE_STRING).str_val;
    const double C = vekGetGValFromDict(vekInitStrGVal("C"), dict, VEK_TYPE_DOUBLE).dbl_val;
    if (std::strcmp(kernel, "RBF") == 0)
        return vekCreateRBFSVC(C, vekGetGValFromDict(vekInitStrGVal("sigma"), dict, VEK_TYPE_DOUBLE).dbl_val);
    if (std::strcmp(kernel, "linear") == 0) return vekCreateLinearSVC(C);
    if (std::strcmp(kernel, "precomputed") == 0) return vekCreatePreCompSVC(C);
    return nullptr;
}

void vekDestroySVM(vekSVM *svm) {
    if (svm == nullptr) return;
    if (svm->params != nullptr) {
        svm_destroy_param(svm->params);
        std::free(svm->params);
        svm->params = nullptr;
    }
    vekDestroyProblemAndModels(svm);
    std::free(svm);
}

void vekDestroySVMClassifier(vekSVM **svm) {
    if (svm == nullptr || *svm == nullptr) return;
    vekDestroySVM(*svm);
    *svm = nullptr;
}

void vekDestroyProblemAndModels(vekSVM *svm) {
    if (svm == nullptr) return;
    if (svm->model != nullptr) {
        for (int j = 0; j < svm->nmodels; j++) {
            if (svm->model[j] != nullptr) svm_free_and_destroy_model(&svm->model[j]);
        }
    }
    std::free(svm->model);
    svm->model = nullptr;
    std::free(svm->truelabel);
    svm->truelabel = nullptr;
    freeProblem(svm->problem);
    svm->problem = nullptr;
}

void vekDestroyProblem(vekSVM *svm) {
    if (svm == nullptr || svm->problem == nullptr) return;
    // Trained models hold pointers into the problem's node arrays: they cannot outlive it.
    bool trained = false;
    for (int j = 0; svm->model != nullptr && j < svm->nmodels; j++)
        trained = trained || (svm->model[j] != nullptr && svm->model[j]->free_sv == 0);
    if (trained) {
        vekDestroyProblemAndModels(svm);
        return;
    }
    freeProblem(svm->problem);
    svm->problem = nullptr;
}

void vekDestroyModel(vekSVM *svm, int model) {
    constexpr const char *fn = "vekDestroyModel";
    requireMachine(svm, fn);
    if (model < 0 || model >= svm->nmodels) vekError("Invalid model index: %d", fn, model);
    if (svm->model[model] != nullptr) svm_free_and_destroy_model(&svm->model[model]);
    if (svm->truelabel != nullptr) svm->truelabel[model] = 0.0;
}

// ---- Problems and training ------------------------------------------------------------------------

void vekSampleToSvmSample(svm_node *nodes, int serial, int nfeats, bool precomputed, const vekSample *sample) {
    int k = 0;
    if (precomputed) nodes[k++] = svm_node{0, static_cast<double>(serial) + 1.0};
    for (int j = 0; j < nfeats; j++) nodes[k++] = svm_node{j + 1, static_cast<double>(sample->feat[j])};
    nodes[k] = svm_node{-1, 0.0};
}

svm_problem *vekDataSetToSVMProblem(vekSVM *svm, vekDataSet *Z) {
    constexpr const char *fn = "vekDataSetToSVMProblem";
    requireMachine(svm, fn);
    requireArg(Z, "Dataset", fn);
    requireDataSet(Z, fn);
    const bool pre = precomputed(svm);
    if (pre && Z->ntrainsamples != Z->nfeats) vekError("Invalid kernel matrices", fn);
    int l = 0;
    for (int i = 0; i < Z->nsamples; i++) l += (Z->sample[i].status & VEK_TRAIN) != 0;
    if (l != Z->ntrainsamples) vekError("Wrong number of train samples in dataset", fn);

    auto *b = allocArray<TrainingProblem>(1, fn);
    b->p.l = l;
    b->p.y = allocUninitializedArray<double>(static_cast<std::size_t>(l) + 1, fn);
    b->p.x = allocUninitializedArray<svm_node *>(static_cast<std::size_t>(l) + 1, fn);
    b->position = allocUninitializedArray<int>(static_cast<std::size_t>(l) + 1, fn);
    const int per = nodesPerSample(svm, Z->nfeats);
    b->space = allocUninitializedArray<svm_node>(static_cast<std::size_t>(l) * per + 1, fn);
    for (int i = 0, t = 0; i < Z->nsamples; i++) {
        if (Z->sample[i].status & VEK_TRAIN) b->position[t++] = i;
    }
    const int nt = threadsFor(static_cast<long long>(l) * per);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int t = 0; t < l; t++) {
        const vekSample &s = Z->sample[b->position[t]];
        b->p.x[t] = b->space + static_cast<long>(t) * per;
        vekSampleToSvmSample(b->p.x[t], t, Z->nfeats, pre, &s);
        b->p.y[t] = s.truelabel;
    }
    return &b->p;
}

void vekSVMTrain(vekSVM *svm, vekDataSet *Z) {
    requireMachine(svm, "vekSVMTrain");
    requireFiniteFeatures(Z, "vekSVMTrain");
    if (svm->multiClass == 1)
        vekSVMTrainOVA(svm, Z, Z);
    else
        vekSVMTrainOVO(svm, Z, Z);
}

svm_model *vekSVMTrainOVO(vekSVM *svm, vekDataSet *Z, vekDataSet *Zkeep) {
    constexpr const char *fn = "vekSVMTrainOVO";
    requireMachine(svm, fn);
    requireFiniteFeatures(Z, fn);
    vekDestroyProblemAndModels(svm);
    svm->nmodels = 0;
    svm->problem = vekDataSetToSVMProblem(svm, Z);
    if (svm->problem->l == 0) {
        vekDestroyProblemAndModels(svm);
        vekError("No samples for training", fn);
    }
    requireTrainable(svm, svm->problem, fn);
    svm->model = allocArray<svm_model *>(1, fn);
    svm->model[0] = trainModel(svm->problem, svm->params);
    svm->nmodels = 1;
    svm->Z = Zkeep;
    svm->multiClass = 0;
    return svm->model[0];
}

void vekSVMTrainOVA(vekSVM *svm, vekDataSet *Z, vekDataSet *Zkeep) {
    constexpr const char *fn = "vekSVMTrainOVA";
    requireMachine(svm, fn);
    requireArg(Z, "Dataset", fn);
    requireFiniteFeatures(Z, fn);
    const int C = Z->nclasses;
    vekDestroyProblemAndModels(svm);
    svm->nmodels = 0;
    svm->problem = vekDataSetToSVMProblem(svm, Z);
    svm_problem *p = svm->problem;
    const int l = p->l;

    // Classes in order of first appearance among the training samples.
    std::vector<double> classes;
    for (int t = 0; t < l && static_cast<int>(classes.size()) < C; t++) {
        if (std::find(classes.begin(), classes.end(), p->y[t]) == classes.end()) classes.push_back(p->y[t]);
    }
    if (static_cast<int>(classes.size()) < C) vekError("Problem on finding next class to train", fn);
    if (C > 0) requireTrainable(svm, p, fn);

    svm->model = allocArray<svm_model *>(static_cast<std::size_t>(C) + 1, fn);
    svm->truelabel = allocArray<double>(static_cast<std::size_t>(C) + 1, fn);
    svm->Z = Zkeep;
    svm->multiClass = 1;
    for (int i = 0; i < C; i++) svm->truelabel[i] = classes[i];
    // A two-class problem is served by model 0 alone: class 1's values are the negation of class 0's.
    const int trained = C == 2 ? 1 : C;

    // Each model learns class i against the rest on the same node arrays with labels of its own.
    // Models are independent and deterministic, so they train in parallel, except when libsvm's
    // probability estimates draw from rand(), whose sequence would then depend on scheduling.
    Buffer<double> labels(allocUninitializedArray<double>(static_cast<std::size_t>(trained) * l + 1, fn));
    for (int i = 0; i < trained; i++) {
        double *y = labels.get() + static_cast<long>(i) * l;
        for (int t = 0; t < l; t++) y[t] = p->y[t] == classes[i] ? 1.0 : -1.0;
    }
    const bool serial = svm->params->probability != 0;
    // A model's training evaluates the kernel (nfeats products) for many of the l^2 pairs.
    const long long work = static_cast<long long>(trained) * l * l * (Z->nfeats + 1);
    const int nt = serial ? 1 : std::min(trained, threadsFor(work));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
    for (int i = 0; i < trained; i++) {
        const svm_problem pi{l, labels.get() + static_cast<long>(i) * l, p->x};
        svm->model[i] = trainModel(&pi, svm->params);
    }
    svm->nmodels = C;
}

// ---- Classification -------------------------------------------------------------------------------

int vekSVMClassifyOVO(vekSVM *svm, vekDataSet *Z, unsigned char sample_status) {
    constexpr const char *fn = "vekSVMClassifyOVO";
    requireMachine(svm, fn);
    requireArg(Z, "Dataset", fn);
    requireDataSet(Z, fn);
    if (svm->nmodels == 0 || svm->model[0] == nullptr) vekError("SVM not trained yet", fn);
    if (svm->truelabel != nullptr) vekError("This is not a one-versus-one SVM", fn);
    requireKernelWidth(svm, 1, Z, fn);
    requireFiniteFeatures(Z, fn);
    const svm_model *m = svm->model[0];
    const std::vector<int> sel = selectedSamples(Z, sample_status);
    predictSamples(svm, Z, sel, 0, predictionWork(m, Z->nfeats), fn, [m](const svm_node *x, double *, vekSample &s) {
        s.label = static_cast<int>(svm_predict(m, x));
    });
    return countErrors(Z, sel);
}

int vekSVMClassifyOVO_Probability(vekSVM *svm, vekDataSet *Z, unsigned char sample_status) {
    constexpr const char *fn = "vekSVMClassifyOVO_Probability";
    requireMachine(svm, fn);
    requireArg(Z, "Dataset", fn);
    requireDataSet(Z, fn);
    if (svm->nmodels == 0 || svm->model[0] == nullptr) vekError("SVM not trained yet", fn);
    if (svm->truelabel != nullptr) vekError("This is not a p-SVM", fn);
    requireKernelWidth(svm, 1, Z, fn);
    requireFiniteFeatures(Z, fn);
    const svm_model *m = svm->model[0];
    const int nc = m->nr_class;
    const std::vector<int> sel = selectedSamples(Z, sample_status);
    // libsvm orders its estimates as its class list: the weight is the estimate of the class that
    // was predicted, wherever that class stands in the list.
    predictSamples(svm, Z, sel, nc, predictionWork(m, Z->nfeats), fn, [m, nc](const svm_node *x, double *est, vekSample &s) {
        std::fill_n(est, nc, 0.0);
        const int label = static_cast<int>(svm_predict_probability(m, x, est));
        s.label = label;
        s.weight = 0.0f;
        for (int i = 0; i < nc; i++) {
            if (m->label[i] == label) s.weight = static_cast<float>(est[i]);
        }
    });
    return countErrors(Z, sel);
}

int vekSVMClassifyOVA(vekSVM *svm, vekDataSet *Z, unsigned char sample_status) {
    constexpr const char *fn = "vekSVMClassifyOVA";
    requireMachine(svm, fn);
    requireArg(Z, "Dataset", fn);
    requireDataSet(Z, fn);
    if (svm->nmodels == 0) vekError("SVM not trained yet", fn);
    if (svm->truelabel == nullptr) vekError("This is not a one-versus-all SVM", fn);
    const int used = modelsUsed(svm, fn);
    requireKernelWidth(svm, used, Z, fn);
    requireFiniteFeatures(Z, fn);
    const int nmodels = svm->nmodels;
    int scratch = 1;
    long long work = 0;
    for (int j = 0; j < used; j++) {
        scratch = std::max(scratch, decisionCount(svm->model[j]));
        work += predictionWork(svm->model[j], Z->nfeats);
    }
    svm_model *const *models = svm->model;
    const double *classes = svm->truelabel;
    const std::vector<int> sel = selectedSamples(Z, sample_status);
    predictSamples(svm, Z, sel, scratch, work, fn, [=](const svm_node *x, double *dec, vekSample &s) {
        // Oriented decision values: positive for the model's own class.
        auto oriented = [&](int j) {
            const svm_model *m = models[j];
            if (m->nr_class < 2) return 0.0;
            svm_predict_values(m, x, dec);
            return m->label[0] * dec[0];
        };
        int best = 0;
        double obest = oriented(0);
        if (used == 1 && nmodels == 2) {
            if (-obest > obest) {
                best = 1;
                obest = -obest;
            }
        } else {
            for (int j = 1; j < nmodels; j++) {
                const double o = oriented(j);
                if (o > obest) {
                    best = j;
                    obest = o;
                }
            }
        }
        s.label = static_cast<int>(classes[best]);
        s.weight = static_cast<float>(1.0 - std::exp(-std::fabs(obest)));
    });
    return countErrors(Z, sel);
}

int vekSVMLinearClassifyOVA(vekSVM *svm, vekDataSet *Z, unsigned char sample_status, vekMatrix **scores) {
    constexpr const char *fn = "vekSVMLinearClassifyOVA";
    requireMachine(svm, fn);
    requireArg(Z, "Dataset", fn);
    requireDataSet(Z, fn);
    if (svm->nmodels == 0) vekError("SVM not trained yet", fn);
    if (svm->truelabel == nullptr) vekError("This is not a one-versus-all SVM", fn);
    if (!linearOrPrecomputed(svm))
        vekError("This function is not able to compute the decision hyperplane in the nonlinear case.", fn);
    if (svm->Z == nullptr)
        vekError("The SVM model trained for OVA classification does not contain the expected training data set", fn);
    const vekDataSet *Zk = svm->Z;
    requireDataSet(Zk, fn);
    const int used = modelsUsed(svm, fn);
    const int nfeats = Zk->nfeats;
    if (Z->nfeats != nfeats)
        vekError("The data set has %d features where the SVM's hyperplanes have %d", fn, Z->nfeats, nfeats);
    requireFiniteFeatures(Z, fn);
    const int nmodels = svm->nmodels;

    // Hyperplanes: one row of weights per model used, and their offsets.
    Buffer<float> W(allocUninitializedArray<float>(static_cast<std::size_t>(used) * nfeats + 1, fn));
    Buffer<float> b(allocUninitializedArray<float>(static_cast<std::size_t>(used), fn));
    for (int j = 0; j < used; j++) normalOf(svm, j, Zk, W.get() + static_cast<long>(j) * nfeats, &b[j], true, fn);

    const std::vector<int> sel = selectedSamples(Z, sample_status);
    const int n = static_cast<int>(sel.size());
    // The selected samples' features as one block (the data set's own when it is every sample).
    const float *X = contiguousFeatures(Z);
    Buffer<float> gathered;
    if (X == nullptr || n != Z->nsamples) {
        gathered.reset(allocUninitializedArray<float>(static_cast<std::size_t>(n) * nfeats + 1, fn));
        for (int k = 0; k < n; k++)
            std::memcpy(gathered.get() + static_cast<long>(k) * nfeats, Z->sample[sel[k]].feat, sizeof(float) * nfeats);
        X = gathered.get();
    }
    Buffer<float> S(allocUninitializedArray<float>(static_cast<std::size_t>(n) * used + 1, fn));
    sgemm(false, true, n, used, nfeats, 1.0f, X, nfeats, W.get(), nfeats, 0.0f, S.get(), used);

    vekMatrix *M = vekCreateMatrix(nmodels, Z->nsamples);
    for (int k = 0; k < n; k++) {
        float *row = M->val + static_cast<long>(sel[k]) * nmodels;
        const float *s = S.get() + static_cast<long>(k) * used;
        for (int j = 0; j < used; j++) row[j] = s[j] - b[j];
        if (used == 1 && nmodels == 2) row[1] = -row[0];
        int best = 0;
        for (int j = 1; j < nmodels; j++) {
            if (row[j] > row[best]) best = j;
        }
        vekSample &smp = Z->sample[sel[k]];
        smp.label = static_cast<int>(svm->truelabel[best]);
        smp.weight = row[best];
    }
    if (scores != nullptr)
        *scores = M;
    else
        vekDestroyMatrix(&M);
    return countErrors(Z, sel);
}

int vekSVMClassify(vekSVM *svm, vekDataSet *Z, unsigned char sample_status) {
    requireMachine(svm, "vekSVMClassify");
    requireFiniteFeatures(Z, "vekSVMClassify");
    if (svm->multiClass == 1) {
        if (linearOrPrecomputed(svm)) return vekSVMLinearClassifyOVA(svm, Z, sample_status, nullptr);
        return vekSVMClassifyOVA(svm, Z, sample_status);
    }
    if (svm->params->probability == 1) return vekSVMClassifyOVO_Probability(svm, Z, sample_status);
    return vekSVMClassifyOVO(svm, Z, sample_status);
}

// ---- Hyperplanes ----------------------------------------------------------------------------------

vekSVMHyperplane *vekCreateSVMHyperplane(int n) {
    constexpr const char *fn = "vekCreateSVMHyperplane";
    if (n < 0) vekError("Invalid number of weights: %d", fn, n);
    auto *h = allocArray<vekSVMHyperplane>(1, fn);
    h->n = n;
    h->feat = allocArray<float>(static_cast<std::size_t>(n) + 1, fn);
    return h;
}

void vekDestroySVMHyperplane(vekSVMHyperplane **h) {
    if (h == nullptr || *h == nullptr) return;
    std::free((*h)->feat);
    std::free(*h);
    *h = nullptr;
}

vekSample vekSVMGetNormalHyperplaneAsSample(vekSVM *svm, int model, vekDataSet *Z, float *bias) {
    constexpr const char *fn = "vekSVMGetNormalHyperplaneAsSample";
    requireHyperplaneSet(svm, Z, fn);
    requireArg(bias, "Bias", fn);
    vekSample s{};
    Buffer<float> w(allocArray<float>(static_cast<std::size_t>(Z->nfeats) + 1, fn));
    normalOf(svm, model, Z, w.get(), bias, false, fn);
    s.feat = w.release();
    return s;
}

vekSVMHyperplane *vekSVMGetNormalHyperplane(vekSVM *svm, int model, vekDataSet *Z) {
    constexpr const char *fn = "vekSVMGetNormalHyperplane";
    requireHyperplaneSet(svm, Z, fn);
    Buffer<float> w(allocArray<float>(static_cast<std::size_t>(Z->nfeats) + 1, fn));
    float bias = 0.0f;
    normalOf(svm, model, Z, w.get(), &bias, false, fn);
    vekSVMHyperplane *h = allocArray<vekSVMHyperplane>(1, fn);
    h->n = Z->nfeats;
    h->feat = w.release();
    h->bias = bias;
    return h;
}

vekSVMHyperplane **vekSVMGetAllNormalHyperplanes(vekSVM *svm, vekDataSet *Z) {
    constexpr const char *fn = "vekSVMGetAllNormalHyperplanes";
    requireHyperplaneSet(svm, Z, fn);
    if (!linearOrPrecomputed(svm))
        vekError("This function is not able to compute the decision hyperplane in the nonlinear case.", fn);
    if (svm->nmodels == 0) vekError("SVM not trained yet", fn);
    const int n = svm->nmodels;
    // Every hyperplane first: a refused model leaves nothing behind.
    const int nfeats = Z->nfeats;
    Buffer<float> w(allocArray<float>(static_cast<std::size_t>(n) * nfeats + 1, fn));
    Buffer<float> bias(allocArray<float>(static_cast<std::size_t>(n), fn));
    for (int j = 0; j < n; j++) normalOf(svm, n == 2 ? 0 : j, Z, w.get() + static_cast<long>(j) * nfeats, &bias[j], false, fn);
    auto **all = allocArray<vekSVMHyperplane *>(static_cast<std::size_t>(n), fn);
    for (int j = 0; j < n; j++) {
        all[j] = vekCreateSVMHyperplane(nfeats);
        std::memcpy(all[j]->feat, w.get() + static_cast<long>(j) * nfeats, sizeof(float) * nfeats);
        all[j]->bias = bias[j];
    }
    return all;
}

// ---- Kernelized data sets and support-vector positions --------------------------------------------

vekDataSet *vekKernelizeDataSet(const vekDataSet *Zref, const vekDataSet *Zin, int kernel, bool trace_normalize,
                                float *trace) {
    constexpr const char *fn = "vekKernelizeDataSet";
    requireArg(Zref, "Reference dataset", fn);
    requireArg(Zin, "Input dataset", fn);
    requireDataSet(Zref, fn);
    requireDataSet(Zin, fn);
    if (Zref->nsamples == 0) vekError("Reference dataset has no sample to kernelize from", fn);
    if (Zin->nsamples == 0) vekError("input dataset has no sample to be kernelized", fn);
    if (Zref->nfeats != Zin->nfeats) vekError("Number of features on both datasets do not match", fn);
    if (kernel != 0) vekError("Kernel function not supporte yet", fn);

    const int n = Zin->nsamples, m = Zref->nsamples, d = Zin->nfeats;
    // Both operands as row-major blocks: the data sets' own matrices when their samples are its rows.
    auto block = [fn](const vekDataSet *Z, Buffer<float> &copy) {
        if (const float *X = contiguousFeatures(Z)) return X;
        copy.reset(allocUninitializedArray<float>(static_cast<std::size_t>(Z->nsamples) * Z->nfeats + 1, fn));
        for (int i = 0; i < Z->nsamples; i++)
            std::memcpy(copy.get() + static_cast<long>(i) * Z->nfeats, Z->sample[i].feat, sizeof(float) * Z->nfeats);
        return static_cast<const float *>(copy.get());
    };
    Buffer<float> xcopy, rcopy;
    const float *X = block(Zin, xcopy);
    const float *R = block(Zref, rcopy);

    DataSetPtr K(newDataSetForCopy(n, m, fn));
    for (int i = 0; i < n; i++) {
        vekSample &s = freshSample(K.get(), i);
        const vekSample &src = Zin->sample[i];
        s.truelabel = src.truelabel;
        s.label = src.label;
        s.id = src.id;
        s.weight = src.weight;
        s.status = src.status;
    }
    K->ngroups = Zin->ngroups;
    K->nclasses = Zin->nclasses;
    K->ntrainsamples = Zin->ntrainsamples;
    K->vekArcWeight = Zin->vekArcWeight;
    K->function_number = Zin->function_number;
    float *V = K->data->val;
    sgemm(false, true, n, m, d, 1.0f, X, d, R, d, 0.0f, V, m);

    if (trace_normalize) {
        float tr = 0.0f;
        for (int i = 0; i < std::min(n, m); i++) tr += V[static_cast<long>(i) * m + i];
        if (trace != nullptr) *trace = tr;
        if (tr != 0.0f) {
            const float scale = 1.0f / tr;
            const long total = static_cast<long>(n) * m;
            const int nt = threadsFor(total);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
            for (long k = 0; k < total; k++) V[k] *= scale;
        }
    }
    return K.release();
}

int *vekExtractSupportVectorIndices(const vekSVM *svm, int model, int *n) {
    constexpr const char *fn = "vekExtractSupportVectorIndices";
    requireMachine(svm, fn);
    requireArg(n, "Number of support vectors", fn);
    bool negated = false;
    const svm_model *m = modelAt(svm, model, &negated, fn);
    const int l = m->l;
    if (l > 0 && m->sv_indices == nullptr) vekError("The SVM model %d has no support-vector indices", fn, model);
    int *out = allocUninitializedArray<int>(static_cast<std::size_t>(l) + 1, fn);
    for (int s = 0; s < l; s++) out[s] = m->sv_indices[s] - 1;
    *n = l;
    return out;
}

int **vekExtractAllSupportVectorIndices(const vekSVM *svm, int **n) {
    constexpr const char *fn = "vekExtractAllSupportVectorIndices";
    requireMachine(svm, fn);
    requireArg(n, "Numbers of support vectors", fn);
    const int count = svm->nmodels;
    Buffer<int> sizes(allocArray<int>(static_cast<std::size_t>(count) + 1, fn));
    auto **all = allocArray<int *>(static_cast<std::size_t>(count) + 1, fn);
    for (int j = 0; j < count; j++) all[j] = vekExtractSupportVectorIndices(svm, j, &sizes[j]);
    *n = sizes.release();
    return all;
}

} // extern "C"
